// A product's events file and the selection strings of its profiles.
//
// Events file: <ProductID ID="{product}"> with one element per event; an event's attribute
// `No` holds its number as decimal text, its first child node the display name, its second the
// description. Selection string ("Event codes" of a profile): ";" before each selected event's
// `No` text, in file order; " " when none is selected.
#pragma once

#include <string>
#include <string_view>

#include "alert_server/settings_key.h"
#include "platform/xml/xml.h"

// Reads "xml Path" of the product's key (held by `productKey`; missing: empty path) and loads
// that file into *doc, sharing the tree of an earlier load while the file is unchanged. A
// file that is missing, unreadable or ill-formed leaves *doc empty and
// is no error here; E_OUTOFMEMORY is.
HRESULT LoadEventsFile(SettingsKey& productKey, XmlDocument* doc);

// Whether the selection selects the event with this `No` text: the text equals one of the
// selection's entries, each entry being what follows a ";" up to the next ";" or the end.
// (A plain substring search would let a selection of event 10 select event 1 as well.)
bool IsSelected(std::u16string_view selection, std::u16string_view no);

// The number of a `No` text: leading white space, an optional sign, then decimal digits up to
// the first other character ("0012" and "12abc" are 12; no digits at all is 0). False when the
// number does not fit a signed 32-bit value: such a text matches no event code.
bool ParseEventNumber(std::u16string_view text, LONG* value);

// The `No` text of an event node. E_POINTER when the node is no element or has no `No`.
HRESULT EventNumberText(const XmlNode& event, std::u16string* no);
