// The events file as the alert server reads it: the document element ProductID with its ID,
// and for every event its No (as text, as a number and against a selection string), its
// display name (first child) and its description (second child).
#include <cstdint>
#include <string>
#include <string_view>

#include "alert_server/events_file.h"

namespace {

void ReadEvent(const XmlNode& event, std::u16string_view selection) {
  std::u16string text, name;
  event.Name(&name);
  event.Text(&text);
  if (XmlNode first = event.FirstChild()) first.Text(&text);
  if (XmlNode second = event.ChildNodes().Item(1)) second.Text(&text);
  std::u16string no;
  if (EventNumberText(event, &no) != S_OK) return;
  LONG number = 0;
  ParseEventNumber(no, &number);
  IsSelected(selection, no);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  XmlDocument doc;
  if (doc.LoadBytes(std::string_view(reinterpret_cast<const char*>(data), size)) != S_OK) return 0;
  const XmlNode root = doc.DocumentElement(u"ProductID");
  if (!root) return 0;
  std::u16string id;
  if (XmlNode attribute = root.Attribute(u"ID")) attribute.Text(&id);
  // The selection of a profile, made from the file itself: every event's No text.
  std::u16string selection;
  const XmlNodeList events = root.ChildNodes();
  for (std::size_t i = 0; i < events.Length(); ++i) {
    std::u16string no;
    if (EventNumberText(events.Item(i), &no) == S_OK) selection += u';' + no;
  }
  for (std::size_t i = 0; i < events.Length(); ++i) ReadEvent(events.Item(i), selection);
  // Read from the end too: the list's remembered position must not lead it astray.
  for (std::size_t i = events.Length(); i-- > 0;) ReadEvent(events.Item(i), selection);
  return 0;
}
