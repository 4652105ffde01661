// Dialog and menu templates: their blocks in a resource file and their parsed form. The build
// checks them (plat_rescomp) and embeds each block's text as its resource (type 5 for a
// dialog, 4 for a menu); the window layer parses that text again when it builds the window.
//
//   dialog 102  0, 0, 241, 238                      id, then x, y, width, height in dialog units
//       style WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE
//       caption "Status"
//       font 8, "MS Sans Serif"                      point size and face: they set the units
//       icon 128, 1010, 18, 9, 20, 20                icon resource, control id, x, y, w, h
//       ltext "Source Disk", -1, 13, 62, 40, 8       ltext / ctext / rtext: static text
//       edittext 1014, 13, 116, 214, 83, ES_MULTILINE | ES_READONLY | WS_VSCROLL
//       pushbutton "&Pause", 1000, 10, 215, 44, 14   pushbutton / defpushbutton
//       control "", 1005, "msctls_progress32", PBS_SMOOTH, 13, 101, 213, 8
//   end
//
//   menu 129
//       popup "TrayMenu"
//           menuitem "Show Status", 32776
//           menuitem separator
//           menuitem "Resume Task", 1001, grayed     flags: grayed, inactive, checked
//       end
//   end
//
// A keyword statement's optional last argument is ORed into its usual style; `not NAME` in a
// style clears that bit. `control` takes the class "Static", "Button", "Edit",
// "msctls_progress32" or "SysTabControl32" and exactly the style given (plus WS_CHILD and
// WS_VISIBLE). Control id -1 is a control that is never addressed.
// Pure computation: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"
#include "platform/resources/script.h"

namespace res {

// Window styles a template can name.
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_VSCROLL = 0x00200000;
inline constexpr DWORD WS_HSCROLL = 0x00100000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD DS_SETFONT = 0x0040;
inline constexpr DWORD DS_MODALFRAME = 0x0080;
inline constexpr DWORD DS_CENTER = 0x0800;
inline constexpr DWORD SS_LEFT = 0x0000;
inline constexpr DWORD SS_CENTER = 0x0001;
inline constexpr DWORD SS_RIGHT = 0x0002;
inline constexpr DWORD SS_ICON = 0x0003;
inline constexpr DWORD SS_TYPEMASK = 0x001F;
inline constexpr DWORD SS_ETCHEDHORZ = 0x0010;
inline constexpr DWORD SS_ETCHEDVERT = 0x0011;
inline constexpr DWORD SS_NOPREFIX = 0x0080;
inline constexpr DWORD SS_CENTERIMAGE = 0x0200;
inline constexpr DWORD SS_SUNKEN = 0x1000;
inline constexpr DWORD ES_LEFT = 0x0000;
inline constexpr DWORD ES_MULTILINE = 0x0004;
inline constexpr DWORD ES_AUTOVSCROLL = 0x0040;
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080;
inline constexpr DWORD ES_READONLY = 0x0800;
inline constexpr DWORD ES_WANTRETURN = 0x1000;
inline constexpr DWORD BS_PUSHBUTTON = 0x0000;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
inline constexpr DWORD PBS_SMOOTH = 0x0001;

enum class ControlClass { kStatic, kButton, kEdit, kProgress, kTab };

struct ControlTemplate {
  ControlClass cls = ControlClass::kStatic;
  std::u16string text;  // the text; for an icon control the icon's resource name ("#128" for a number)
  int id = -1;
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0;
};

struct DialogTemplate {
  UINT id = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0;
  std::u16string caption;
  int pointSize = 8;
  std::u16string faceName = u"MS Sans Serif";
  std::vector<ControlTemplate> controls;
};

// Menu item flags, as the window layer's MF_ values.
inline constexpr UINT kMenuGrayed = 0x0001;
inline constexpr UINT kMenuInactive = 0x0002;
inline constexpr UINT kMenuChecked = 0x0008;
inline constexpr UINT kMenuPopup = 0x0010;
inline constexpr UINT kMenuSeparator = 0x0800;

struct MenuItemTemplate {
  std::u16string text;
  UINT id = 0;
  UINT flags = 0;
  std::vector<MenuItemTemplate> items;  // a popup's items
};

struct MenuTemplate {
  UINT id = 0;
  std::vector<MenuItemTemplate> items;
};

// Parse a block whose first line is lines[*pos]; on success *pos is past its "end". False
// with "line N: what" in *error.
bool ParseDialog(const std::vector<Line>& lines, std::size_t* pos, DialogTemplate* out, std::string* error);
bool ParseMenu(const std::vector<Line>& lines, std::size_t* pos, MenuTemplate* out, std::string* error);

// Parse the text of one block, as stored in a resource.
bool ParseDialogText(std::string_view text, DialogTemplate* out, std::string* error);
bool ParseMenuText(std::string_view text, MenuTemplate* out, std::string* error);

}  // namespace res
