/*
 * Loads a product's events file and holds the text rules that match each event's `No` attribute
 * against a reported event code and against a profile's selection string.
 */
#include "alert_server/events_file.h"

HRESULT LoadEventsFile(SettingsKey& productKey, XmlDocument* doc) {
  std::u16string path;
  productKey.ReadWholeString(u"xml Path", &path);
  const HRESULT hr = doc->LoadKept(path);
  // Any success code becomes S_OK, because GetEventsList and SetEvntProfValues stop at anything
  // else.
  return FAILED(hr) ? hr : S_OK;
}

bool IsSelected(std::u16string_view selection, std::u16string_view no) {
  // Example: with selection ";10;1" and `No` "1", the entry "10" differs, then "1" runs to the end
  // and matches.
  for (std::size_t at = selection.find(u';'); at != std::u16string_view::npos;) {
    const std::size_t next = selection.find(u';', at + 1);
    const std::size_t end = next == std::u16string_view::npos ? selection.size() : next;
    if (selection.substr(at + 1, end - at - 1) == no) return true;
    at = next;
  }
  return false;
}

bool ParseEventNumber(std::u16string_view text, LONG* value) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long long number = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    number = number * 10 + (text[i] - u'0');
    // The cap is the magnitude of the lowest LONG, so a long run of digits cannot overflow; the
    // sign then decides the final limit.
    if (number > 2147483648LL) return false;
  }
  if (negative) number = -number;
  if (number > 2147483647LL) return false;
  *value = static_cast<LONG>(number);
  return true;
}

HRESULT EventNumberText(const XmlNode& event, std::u16string* no) {
  if (event.Type() != XmlNodeType::Element) return E_POINTER;
  const XmlNode attribute = event.Attribute(u"No");
  if (!attribute) return E_POINTER;
  return attribute.Text(no);
}
