/*
 * Turns the tokenized lines of a dialog or menu block into DialogTemplate and MenuTemplate values.
 * ParseDialog reads the header, then loops over statements until a lone "end", handing each line
 * that is not style, caption or font to ParseControl. ParseMenu reads the id line and recurses
 * through ParseMenuItems for nested popups. Both advance the caller's *pos past the block's "end",
 * so ParseScript can run them inline over a whole file, while ParseDialogText and ParseMenuText
 * tokenize one stored block and reject anything after it. Every statement first has its arguments
 * split at commas by SplitArgs, then uses shared helpers for styles, texts and integers.
 */
#include "platform/resources/templates.h"

#include <cstdint>
#include <utility>

#include "platform/core/text.h"

namespace res {
namespace {

struct StyleName {
  std::string_view name;
  DWORD value;
};

// Names a style expression may use; ParseStyle scans this table for an exact, case-sensitive
// match. WS_MINIMIZEBOX and WS_MAXIMIZEBOX carry the same bits as WS_GROUP and WS_TABSTOP, so
// either name of a pair sets the same style.
constexpr StyleName kStyles[] = {
    {"WS_POPUP", WS_POPUP},
    {"WS_CHILD", WS_CHILD},
    {"WS_MINIMIZE", WS_MINIMIZE},
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED},
    {"WS_CAPTION", WS_CAPTION},
    {"WS_BORDER", WS_BORDER},
    {"WS_VSCROLL", WS_VSCROLL},
    {"WS_HSCROLL", WS_HSCROLL},
    {"WS_SYSMENU", WS_SYSMENU},
    {"WS_GROUP", WS_GROUP},
    {"WS_TABSTOP", WS_TABSTOP},
    {"WS_MINIMIZEBOX", WS_MINIMIZEBOX},
    {"WS_MAXIMIZEBOX", WS_MAXIMIZEBOX},
    {"DS_SETFONT", DS_SETFONT},
    {"DS_MODALFRAME", DS_MODALFRAME},
    {"DS_CENTER", DS_CENTER},
    {"SS_LEFT", SS_LEFT},
    {"SS_CENTER", SS_CENTER},
    {"SS_RIGHT", SS_RIGHT},
    {"SS_ICON", SS_ICON},
    {"SS_ETCHEDHORZ", SS_ETCHEDHORZ},
    {"SS_ETCHEDVERT", SS_ETCHEDVERT},
    {"SS_NOPREFIX", SS_NOPREFIX},
    {"SS_CENTERIMAGE", SS_CENTERIMAGE},
    {"SS_SUNKEN", SS_SUNKEN},
    {"ES_LEFT", ES_LEFT},
    {"ES_MULTILINE", ES_MULTILINE},
    {"ES_AUTOVSCROLL", ES_AUTOVSCROLL},
    {"ES_AUTOHSCROLL", ES_AUTOHSCROLL},
    {"ES_READONLY", ES_READONLY},
    {"ES_WANTRETURN", ES_WANTRETURN},
    {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
    {"PBS_SMOOTH", PBS_SMOOTH},
};

// The tokens of one line after its keyword, split at commas.
using Args = std::vector<std::vector<Token>>;

// Starts with one empty argument so tokens before the first comma have a place. Example: the
// tokens `"Source Disk" , -1 , 13` after the keyword give three arguments of one token each. A
// trailing comma leaves an empty last argument, which the number and text parsers then reject.
Args SplitArgs(const Line& line, std::size_t from) {
  Args args(1);
  for (std::size_t k = from; k < line.tokens.size(); ++k) {
    const Token& t = line.tokens[k];
    if (t.kind == Token::kPunct && t.text == ",") args.emplace_back();
    else args.back().push_back(t);
  }
  // A line with nothing after the keyword yields no arguments rather than one empty one, so size
  // checks such as args.size() >= 2 count only written arguments.
  if (args.size() == 1 && args[0].empty()) args.clear();
  return args;
}

// Reads tokens[0] unchecked; Tokenize drops empty lines, so every line has at least one token.
bool IsWord(const Line& line, std::string_view word) {
  return line.tokens[0].kind == Token::kWord && line.tokens[0].text == word;
}

// A number, possibly negative, that fits an int.
bool ParseInt(const std::vector<Token>& arg, int* out) {
  // Accepts one number token, or a "-" punctuation token followed by one number token; any other
  // shape, including an empty argument, fails.
  std::size_t k = 0;
  bool negative = false;
  if (arg.size() == 2 && arg[0].kind == Token::kPunct && arg[0].text == "-") negative = true, k = 1;
  if (arg.size() != k + 1 || arg[k].kind != Token::kNumber) return false;
  std::uint64_t v;
  // The cap of 0x7FFFFFFF keeps the value inside int before negation, so the lowest result is
  // -0x7FFFFFFF.
  if (!ParseNumber(arg[k].text, 0x7FFFFFFF, &v)) return false;
  *out = negative ? -static_cast<int>(v) : static_cast<int>(v);
  return true;
}

// An argument made only of string tokens is joined raw and decoded once; any other token kind, or
// no token at all, fails with "expected a text".
bool ParseText(const std::vector<Token>& arg, std::u16string* out, std::string* why) {
  if (arg.empty()) return *why = "expected a text", false;
  std::string body;
  for (const Token& t : arg) {
    if (t.kind != Token::kString) return *why = "expected a text", false;
    body += t.text;
  }
  return DecodeWide(body, out, why);
}

// NAME | number | not NAME ... ; `set` collects the bits to add, `clear` those to remove.
bool ParseStyle(const std::vector<Token>& arg, DWORD* set, DWORD* clear, std::string* why) {
  *set = *clear = 0;
  // expectTerm alternates between a term and a "|". This accepts "A | B" and rejects "A B", "A |"
  // and an empty argument. negate applies to the next term only.
  bool expectTerm = true, negate = false;
  for (const Token& t : arg) {
    if (!expectTerm) {
      if (t.kind != Token::kPunct || t.text != "|") return *why = "expected | between styles", false;
      expectTerm = true;
      continue;
    }
    // Only one "not" per term: a second "not" is taken as a style name and fails as unknown.
    if (t.kind == Token::kWord && t.text == "not" && !negate) {
      negate = true;
      continue;
    }
    DWORD value = 0;
    bool found = false;
    if (t.kind == Token::kNumber) {
      std::uint64_t v;
      // A number term may be any 32-bit value; a word term must be one of kStyles.
      found = ParseNumber(t.text, 0xFFFFFFFF, &v);
      value = static_cast<DWORD>(v);
    } else if (t.kind == Token::kWord) {
      for (const auto& s : kStyles)
        if (s.name == t.text) value = s.value, found = true;
    }
    if (!found) return *why = "unknown style " + t.text, false;
    (negate ? *clear : *set) |= value;
    negate = false;
    expectTerm = false;
  }
  if (expectTerm) return *why = "expected a style", false;
  return true;
}

// Reads four consecutive arguments starting at `at`. x and y may be negative, but width and height
// may not. Arguments after the four are left for the caller to check.
bool ParseRect(const Args& args, std::size_t at, int* x, int* y, int* cx, int* cy) {
  return args.size() >= at + 4 && ParseInt(args[at], x) && ParseInt(args[at + 1], y) && ParseInt(args[at + 2], cx) &&
         ParseInt(args[at + 3], cy) && *cx >= 0 && *cy >= 0;
}

// Matches the class text of a `control` statement case-insensitively against the five supported
// classes.
bool ClassByName(std::u16string_view name, ControlClass* cls) {
  static constexpr std::pair<std::u16string_view, ControlClass> kClasses[] = {
      {u"Static", ControlClass::kStatic},       {u"Button", ControlClass::kButton},
      {u"Edit", ControlClass::kEdit},           {u"msctls_progress32", ControlClass::kProgress},
      {u"SysTabControl32", ControlClass::kTab},
  };
  for (const auto& [n, c] : kClasses)
    if (EqualNoCase(n, name)) return *cls = c, true;
  return false;
}

// One control statement.
bool ParseControl(const Line& line, ControlTemplate* c, std::string* error) {
  // Each keyword sets a default class and style and fixes where its rectangle and optional
  // trailing style sit. rectAt and styleAt default to the text-then-id forms: `ltext "Source
  // Disk", -1, 13, 62, 40, 8` has its rectangle in arguments 2 to 5 and no style at 6.
  const std::string& word = line.tokens[0].text;
  const Args args = SplitArgs(line, 1);
  // A generic message that ParseText, ParseStyle or a later check may overwrite with a more
  // specific one.
  std::string why = "malformed " + word + " statement";
  DWORD set = 0, clear = 0;
  std::size_t rectAt = 2, styleAt = 6;
  bool ok = true;
  if (word == "ltext" || word == "ctext" || word == "rtext") {
    c->cls = ControlClass::kStatic;
    c->style = WS_GROUP | (word == "ltext" ? SS_LEFT : word == "ctext" ? SS_CENTER : SS_RIGHT);
    ok = args.size() >= 2 && ParseText(args[0], &c->text, &why) && ParseInt(args[1], &c->id);
  } else if (word == "pushbutton" || word == "defpushbutton") {
    c->cls = ControlClass::kButton;
    c->style = WS_TABSTOP | (word == "pushbutton" ? BS_PUSHBUTTON : BS_DEFPUSHBUTTON);
    ok = args.size() >= 2 && ParseText(args[0], &c->text, &why) && ParseInt(args[1], &c->id);
  } else if (word == "edittext") {
    c->cls = ControlClass::kEdit;
    c->style = ES_LEFT | WS_BORDER | WS_TABSTOP;
    ok = args.size() >= 1 && ParseInt(args[0], &c->id);
    // edittext has no text, so its id is the first argument and everything after it shifts one
    // place earlier.
    rectAt = 1, styleAt = 5;
  } else if (word == "icon") {
    c->cls = ControlClass::kStatic;
    c->style = SS_ICON;
    int icon = 0;
    // A quoted icon names the resource by string. A number 1..0xFFFF becomes "#<number>"; for
    // example, 128 gives u"#128".
    if (args.size() >= 1 && args[0].size() == 1 && args[0][0].kind == Token::kString)
      ok = ParseText(args[0], &c->text, &why) && !c->text.empty();
    else if (args.size() >= 1 && ParseInt(args[0], &icon) && icon > 0 && icon <= 0xFFFF)
      c->text = u"#" + ToUtf16(std::to_string(icon));
    else ok = false;
    // Both icon forms still need the control id as the second argument.
    ok = ok && args.size() >= 2 && ParseInt(args[1], &c->id);
  } else if (word == "control") {
    std::u16string className;
    ok = args.size() >= 4 && ParseText(args[0], &c->text, &why) && ParseInt(args[1], &c->id) &&
         ParseText(args[2], &className, &why);
    if (ok && !ClassByName(className, &c->cls)) ok = false, why = "unknown control class " + ToUtf8(className);
    if (ok && !ParseStyle(args[3], &set, &clear, &why)) ok = false;
    // For `control` the given style replaces the keyword defaults entirely. set and clear are then
    // reset, so the final combination adds only WS_CHILD and WS_VISIBLE; a `not WS_VISIBLE` in
    // this style does not stop WS_VISIBLE being added.
    c->style = set & ~clear;
    set = clear = 0;
    rectAt = 4, styleAt = 8;
    // The rectangle fills arguments 4 to 7, leaving no room for a trailing style, so a ninth
    // argument is an error.
    if (ok && args.size() > 8) ok = false, why = "too many arguments";
  } else {
    return *error = LineError(line, "unknown dialog statement " + word), false;
  }
  if (ok && !ParseRect(args, rectAt, &c->x, &c->y, &c->cx, &c->cy)) ok = false, why = "expected x, y, width, height";
  // At most one argument may follow the rectangle, and it must be a style.
  if (ok && args.size() > styleAt + 1) ok = false, why = "too many arguments";
  if (ok && args.size() == styleAt + 1 && !ParseStyle(args[styleAt], &set, &clear, &why)) ok = false;
  if (!ok) return *error = LineError(line, why), false;
  // -1 is the id of a control that is never addressed; any other id must fit 16 bits.
  if (c->id < -1 || c->id > 0xFFFF) return *error = LineError(line, "control id out of range"), false;
  // The trailing style adds bits to and removes bits from the keyword's defaults; every control
  // gets WS_CHILD.
  c->style = ((c->style | set) & ~clear) | WS_CHILD;
  // WS_VISIBLE is added unless the trailing style clears it, so `..., not WS_VISIBLE` hides the
  // control.
  if (!(clear & WS_VISIBLE)) c->style |= WS_VISIBLE;
  return true;
}

bool ParseDialogHeader(const Line& line, DialogTemplate* out, std::string* error) {
  const Args args = SplitArgs(line, 1);
  std::uint64_t id;
  if (args.empty() || args[0].size() < 2 || args[0][0].kind != Token::kNumber ||
      !ParseNumber(args[0][0].text, 0xFFFF, &id) || id == 0)
    return *error = LineError(line, "expected dialog ID x, y, width, height"), false;
  // The id and x share the first argument: "dialog 102 0, 0, 241, 238".
  Args rect = args;
  // Once the id is dropped, exactly four arguments must remain and form the rectangle: for the
  // example, [0], [0], [241], [238].
  rect[0].erase(rect[0].begin());
  if (rect.size() != 4 || !ParseRect(rect, 0, &out->x, &out->y, &out->cx, &out->cy))
    return *error = LineError(line, "expected dialog ID x, y, width, height"), false;
  out->id = static_cast<UINT>(id);
  return true;
}

// Shared by a menu and each of its popups. lines[*pos] is the head (the menu or popup line), and
// items run until a lone "end". A popup's recursive call consumes the popup line as its own head
// and returns with *pos past that popup's end, so the loop continues without advancing.
bool ParseMenuItems(const std::vector<Line>& lines, std::size_t* pos, std::vector<MenuItemTemplate>* items,
                    std::string* error, int depth) {
  const Line& head = lines[(*pos)++];
  for (; *pos < lines.size();) {
    const Line& line = lines[*pos];
    if (IsWord(line, "end") && line.tokens.size() == 1) {
      ++*pos;
      return true;
    }
    MenuItemTemplate item;
    std::string why = "malformed menu item";
    const Args args = SplitArgs(line, 1);
    if (IsWord(line, "popup")) {
      // The top-level menu runs at depth 0, so popups nest at most four levels deep; a popup
      // inside the fourth level fails.
      if (depth >= 4) return *error = LineError(line, "popups nested too deep"), false;
      if (args.size() != 1 || !ParseText(args[0], &item.text, &why)) return *error = LineError(line, why), false;
      item.flags = kMenuPopup;
      if (!ParseMenuItems(lines, pos, &item.items, error, depth + 1)) return false;
      items->push_back(std::move(item));
      continue;
    }
    if (!IsWord(line, "menuitem")) return *error = LineError(line, "expected menuitem, popup or end"), false;
    // "menuitem separator" must be exactly two tokens; a separator has no text or id.
    if (line.tokens.size() == 2 && line.tokens[1].kind == Token::kWord && line.tokens[1].text == "separator") {
      item.flags = kMenuSeparator;
    } else {
      int id = 0;
      if (args.size() < 2 || !ParseText(args[0], &item.text, &why) || !ParseInt(args[1], &id) || id < 0 || id > 0xFFFF)
        return *error = LineError(line, why), false;
      item.id = static_cast<UINT>(id);
      // Flags may appear in any argument after the id, and several words may share one argument,
      // so "grayed, checked" and "grayed checked" both set both bits.
      for (std::size_t k = 2; k < args.size(); ++k) {
        for (const Token& t : args[k]) {
          if (t.kind == Token::kWord && t.text == "grayed") item.flags |= kMenuGrayed;
          else if (t.kind == Token::kWord && t.text == "inactive") item.flags |= kMenuInactive;
          else if (t.kind == Token::kWord && t.text == "checked") item.flags |= kMenuChecked;
          else return *error = LineError(line, "unknown menu item flag " + t.text), false;
        }
      }
    }
    items->push_back(std::move(item));
    ++*pos;
  }
  *error = LineError(head, "missing end");
  return false;
}

template <class T, class Fn>
bool ParseWholeText(std::string_view text, T* out, std::string* error, Fn parse) {
  std::vector<Line> lines;
  if (!Tokenize(text, 1, &lines, error)) return false;
  if (lines.empty()) return *error = "empty template", false;
  std::size_t pos = 0;
  if (!parse(lines, &pos, out, error)) return false;
  if (pos != lines.size()) return *error = LineError(lines[pos], "text after the block"), false;
  return true;
}

}  // namespace

// Statements apply in order, so a repeated style, caption or font line replaces the earlier value.
bool ParseDialog(const std::vector<Line>& lines, std::size_t* pos, DialogTemplate* out, std::string* error) {
  const Line& head = lines[*pos];
  if (!IsWord(head, "dialog")) return *error = LineError(head, "expected dialog"), false;
  if (!ParseDialogHeader(head, out, error)) return false;
  for (++*pos; *pos < lines.size(); ++*pos) {
    const Line& line = lines[*pos];
    // A line that does not start with a word gets an empty keyword and falls to ParseControl,
    // which reports it as an unknown statement.
    const std::string& word = line.tokens[0].kind == Token::kWord ? line.tokens[0].text : std::string();
    const Args args = SplitArgs(line, 1);
    std::string why;
    if (word == "end" && line.tokens.size() == 1) {
      ++*pos;
      return true;
    } else if (word == "style") {
      DWORD set, clear;
      if (args.size() != 1 || !ParseStyle(args[0], &set, &clear, &why))
        return *error = LineError(line, why.empty() ? "malformed style" : why), false;
      // The dialog style is exactly what is written, with no defaults added; a "not" term only
      // removes bits named in the same expression.
      out->style = set & ~clear;
    } else if (word == "caption") {
      if (args.size() != 1 || !ParseText(args[0], &out->caption, &why))
        return *error = LineError(line, "expected a caption"), false;
    } else if (word == "font") {
      // Point size must be 1..72 and the face non-empty. Without a font line, the DialogTemplate
      // defaults stay.
      if (args.size() != 2 || !ParseInt(args[0], &out->pointSize) || out->pointSize < 1 || out->pointSize > 72 ||
          !ParseText(args[1], &out->faceName, &why) || out->faceName.empty())
        return *error = LineError(line, "expected font POINTS, \"FACE\""), false;
    } else {
      ControlTemplate c;
      if (!ParseControl(line, &c, error)) return false;
      // A new id is checked against every earlier control; -1 may repeat freely.
      for (const auto& other : out->controls)
        if (c.id != -1 && other.id == c.id) return *error = LineError(line, "duplicate control id"), false;
      out->controls.push_back(std::move(c));
    }
  }
  *error = LineError(head, "missing end");
  return false;
}

bool ParseMenu(const std::vector<Line>& lines, std::size_t* pos, MenuTemplate* out, std::string* error) {
  const Line& head = lines[*pos];
  std::uint64_t id;
  // The menu line must be exactly "menu" followed by a nonzero 16-bit id.
  if (!IsWord(head, "menu") || head.tokens.size() != 2 || head.tokens[1].kind != Token::kNumber ||
      !ParseNumber(head.tokens[1].text, 0xFFFF, &id) || id == 0)
    return *error = LineError(head, "expected menu ID"), false;
  out->id = static_cast<UINT>(id);
  // ParseMenuItems takes the menu line itself as its head and leaves *pos past the matching end.
  if (!ParseMenuItems(lines, pos, &out->items, error, 0)) return false;
  // Only the top level must be non-empty; an empty popup inside the menu is accepted.
  if (out->items.empty()) return *error = LineError(head, "empty menu"), false;
  return true;
}

bool ParseDialogText(std::string_view text, DialogTemplate* out, std::string* error) {
  return ParseWholeText(text, out, error, ParseDialog);
}

bool ParseMenuText(std::string_view text, MenuTemplate* out, std::string* error) {
  return ParseWholeText(text, out, error, ParseMenu);
}

}  // namespace res
