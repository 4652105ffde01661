// Menus: loaded from resources or made by hand, the system menu, popups shown on Qt menus.
#include <QAction>
#include <QMenu>
#include <mutex>
#include <set>

#include "platform/core/text.h"
#include "platform/resources/templates.h"
#include "platform/windows/controls.h"

namespace win {
namespace {

// Guards only the set of live menus, not the contents of any Menu.
std::mutex g_menuMutex;
// Allocated once and never freed, so the set stays usable during static destruction.
std::set<Menu*>& Menus() {
  static auto* menus = new std::set<Menu*>;
  return *menus;
}

// The handle is the Menu's own address. The set owns the Menu until DestroyMenu.
HMENU Enter(std::unique_ptr<Menu> menu) {
  std::lock_guard lock(g_menuMutex);
  Menu* m = menu.release();
  Menus().insert(m);
  return reinterpret_cast<HMENU>(m);
}

// Builds recursively: each popup gets its own entered submenu, which DestroyMenu later frees with
// its parent. Only five flag bits are kept, and the popup link comes from res::kMenuPopup.
HMENU FromTemplate(const std::vector<res::MenuItemTemplate>& items) {
  auto menu = std::make_unique<Menu>();
  for (const auto& t : items) {
    MenuItem item;
    item.text = t.text;
    item.id = t.id;
    item.flags = t.flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP);
    if (t.flags & res::kMenuPopup) item.popup = FromTemplate(t.items);
    menu->items.push_back(std::move(item));
  }
  return Enter(std::move(menu));
}

// The item of a menu by position, or by command id searched through the popups.
MenuItem* FindItem(Menu* menu, UINT item, UINT flags, Menu** owner = nullptr, int* position = nullptr) {
  // By position looks only at this level. By command it searches depth-first, skipping separators
  // and never matching a popup item itself; the first match wins. For example, in [File{Open 100},
  // Exit 100], id 100 finds Open.
  if (flags & MF_BYPOSITION) {
    if (item >= menu->items.size()) return nullptr;
    if (owner != nullptr) *owner = menu;
    if (position != nullptr) *position = static_cast<int>(item);
    return &menu->items[item];
  }
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    MenuItem& it = menu->items[i];
    if (it.popup != nullptr) {
      if (Menu* sub = MenuOf(it.popup))
        if (MenuItem* found = FindItem(sub, item, flags, owner, position)) return found;
    } else if (!(it.flags & MF_SEPARATOR) && it.id == item) {
      if (owner != nullptr) *owner = menu;
      if (position != nullptr) *position = static_cast<int>(i);
      return &it;
    }
  }
  return nullptr;
}

// Reports the first item with this command id anywhere below the menu, and whether it is enabled.
bool Contains(Menu* menu, UINT id, bool* enabled) {
  Menu* owner = nullptr;
  MenuItem* item = FindItem(menu, id, MF_BYCOMMAND, &owner);
  if (item == nullptr) return false;
  *enabled = !(item->flags & (MF_GRAYED | MF_DISABLED));
  return true;
}

// Each action carries its id as data, which TrackPopupMenu reads back. The default item is shown
// bold and becomes the Qt default action. Submenus keep their own defaults.
void Fill(QMenu* qmenu, Menu* menu) {
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    const MenuItem& item = menu->items[i];
    if (item.flags & MF_SEPARATOR) {
      qmenu->addSeparator();
      continue;
    }
    const QString text = QString::fromStdU16String(item.text);
    if (item.popup != nullptr) {
      if (Menu* sub = MenuOf(item.popup)) Fill(qmenu->addMenu(text), sub);
      continue;
    }
    QAction* action = qmenu->addAction(text);
    action->setData(item.id);
    action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
    if (item.flags & MF_CHECKED) action->setCheckable(true), action->setChecked(true);
    if (static_cast<int>(i) == menu->defaultPosition) {
      QFont bold = action->font();
      bold.setBold(true);
      action->setFont(bold);
      qmenu->setDefaultAction(action);
    }
  }
}

// Flattens depth-first, with depth counting nesting and one index for the whole tree. Popups and
// separators report id 0, and the default position adds MF_DEFAULT to the state.
void Describe(Menu* menu, int index, const char* role, int depth, std::vector<MenuLine>* out) {
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    const MenuItem& item = menu->items[i];
    MenuLine line;
    line.menu = index;
    line.role = role;
    line.depth = depth;
    line.id = item.popup != nullptr || (item.flags & MF_SEPARATOR) ? 0 : item.id;
    line.state = item.flags | (static_cast<int>(i) == menu->defaultPosition ? MF_DEFAULT : 0);
    line.text = item.text;
    out->push_back(line);
    if (item.popup != nullptr)
      if (Menu* sub = MenuOf(item.popup)) Describe(sub, index, role, depth + 1, out);
  }
}

}  // namespace

// A handle that is not in the set, whether destroyed or foreign, yields nullptr instead of being
// dereferenced.
Menu* MenuOf(HMENU menu) {
  std::lock_guard lock(g_menuMutex);
  Menu* m = reinterpret_cast<Menu*>(menu);
  return Menus().count(m) ? m : nullptr;
}

// The entries carry SC_ ids, so a choice dispatched as WM_SYSCOMMAND reaches Default's system
// commands.
HMENU NewSystemMenu() {
  auto menu = std::make_unique<Menu>();
  menu->systemMenu = true;
  menu->items = {{u"&Restore", SC_RESTORE, 0, nullptr},
                 {u"Mi&nimize", SC_MINIMIZE, 0, nullptr},
                 {u"", 0, MF_SEPARATOR, nullptr},
                 {u"&Close", SC_CLOSE, 0, nullptr}};
  return Enter(std::move(menu));
}

// Menus are indexed in this order: the system menu, then attached menus, then popups open for this
// window. Open menus are collected under the lock but described outside it, because Describe calls
// MenuOf, which takes the same non-recursive mutex.
void DescribeMenus(Window* window, std::vector<MenuLine>* out) {
  int index = 0;
  if (HMENU system = SystemMenuOf(window))
    if (Menu* m = MenuOf(system)) Describe(m, index++, "system", 0, out);
  for (HMENU menu : AttachedMenus(window))
    if (Menu* m = MenuOf(menu)) Describe(m, index++, "menu", 0, out);
  std::vector<Menu*> open;
  {
    std::lock_guard lock(g_menuMutex);
    for (Menu* m : Menus())
      if (m->open != nullptr && m->openOwner == window->hwnd()) open.push_back(m);
  }
  for (Menu* m : open) Describe(m, index++, "popup", 0, out);
}

// Searched outside the lock for the same reason. The first open popup holding the id decides, so a
// disabled match returns kDisabled without trying others. Closing makes exec return with no
// action, and TrackPopupMenu then reads chosen.
ChooseResult ChooseInOpenPopup(HWND owner, UINT id) {
  std::vector<Menu*> open;
  {
    std::lock_guard lock(g_menuMutex);
    for (Menu* m : Menus())
      if (m->open != nullptr && m->openOwner == owner) open.push_back(m);
  }
  for (Menu* m : open) {
    bool enabled = false;
    if (!Contains(m, id, &enabled)) continue;
    if (!enabled) return ChooseResult::kDisabled;
    m->chosen = id;
    m->open->close();
    return ChooseResult::kChosen;
  }
  return ChooseResult::kNotOpen;
}

}  // namespace win

using namespace win;

// On the UI thread the new menu is attached to the innermost running dialog procedure, so
// DescribeMenus lists it.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name) {
  HRSRC found = FindResourceW(instance, name, RT_MENU);
  if (found == nullptr) return nullptr;
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(instance, found)));
  res::MenuTemplate parsed;
  std::string error;
  if (bytes == nullptr ||
      !res::ParseMenuText(std::string_view(bytes, SizeofResource(instance, found)), &parsed, &error)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  HMENU menu = FromTemplate(parsed.items);
  if (OnUiThread()) AttachMenu(CurrentDialog(), menu);
  return menu;
}

// Popups are destroyed first. The menu leaves the set before its open QMenu is closed and it is
// deleted; TrackPopupMenu's lookup after exec then fails and leaves it untouched.
BOOL DestroyMenu(HMENU menu) {
  Menu* m = MenuOf(menu);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  for (const auto& item : m->items)
    if (item.popup != nullptr) DestroyMenu(item.popup);
  {
    std::lock_guard lock(g_menuMutex);
    Menus().erase(m);
  }
  if (m->open != nullptr) m->open->close();
  delete m;
  return TRUE;
}

// nullptr for a bad handle, an out-of-range position, or an item without a popup.
HMENU GetSubMenu(HMENU menu, int position) {
  Menu* m = MenuOf(menu);
  if (m == nullptr || position < 0 || static_cast<std::size_t>(position) >= m->items.size()) return nullptr;
  return m->items[position].popup;
}

// With MF_POPUP, id is a menu handle that must be live, and it becomes part of this menu for
// DestroyMenu. Otherwise id is truncated to a UINT command. Separators get no text.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
  Menu* m = MenuOf(menu);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  MenuItem item;
  item.flags = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP);
  if (flags & MF_POPUP) {
    if (MenuOf(reinterpret_cast<HMENU>(id)) == nullptr) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return FALSE;
    }
    item.popup = reinterpret_cast<HMENU>(id);
  } else {
    item.id = static_cast<UINT>(id);
  }
  if (!(flags & MF_SEPARATOR)) item.text = std::u16string(WideView(text));
  m->items.push_back(std::move(item));
  return TRUE;
}

int GetMenuItemCount(HMENU menu) {
  Menu* m = MenuOf(menu);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  return static_cast<int>(m->items.size());
}

// Returns all bits set for popups, separators, bad positions and bad handles.
UINT GetMenuItemID(HMENU menu, int position) {
  Menu* m = MenuOf(menu);
  if (m == nullptr || position < 0 || static_cast<std::size_t>(position) >= m->items.size())
    return static_cast<UINT>(-1);
  const MenuItem& item = m->items[position];
  return item.popup != nullptr || (item.flags & MF_SEPARATOR) ? static_cast<UINT>(-1) : item.id;
}

// Only the grayed and disabled bits change. An item with MF_CHECKED|MF_DISABLED given MF_GRAYED
// becomes MF_CHECKED|MF_GRAYED, and the call returns MF_DISABLED. -1 means the item was not found.
DWORD EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  Menu* m = MenuOf(menu);
  MenuItem* it = m == nullptr ? nullptr : FindItem(m, item, flags);
  if (it == nullptr) return static_cast<DWORD>(-1);
  const DWORD previous = it->flags & (MF_GRAYED | MF_DISABLED);
  it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return previous;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  Menu* m = MenuOf(menu);
  Menu* owner = nullptr;
  int position = -1;
  MenuItem* it = m == nullptr ? nullptr : FindItem(m, item, flags, &owner, &position);
  if (it == nullptr) return static_cast<UINT>(-1);
  // The default bit comes from the menu that holds the item, which may be a submenu found by
  // FindItem.
  return it->flags | (owner->defaultPosition == position ? MF_DEFAULT : 0);
}

int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int size, UINT flags) {
  Menu* m = MenuOf(menu);
  MenuItem* it = m == nullptr ? nullptr : FindItem(m, item, flags);
  if (it == nullptr) return 0;
  // Without a buffer, returns the text length in characters.
  if (buffer == nullptr || size <= 0) return static_cast<int>(it->text.size());
  return static_cast<int>(CopyWide(it->text, buffer, static_cast<std::size_t>(size)));
}

// (UINT)-1 clears the default. By position, a popup is allowed but a separator is refused. By
// command, only this level is searched, and popups are skipped.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
  Menu* m = MenuOf(menu);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  if (item == static_cast<UINT>(-1)) {
    m->defaultPosition = -1;
    return TRUE;
  }
  if (byPosition) {
    if (item >= m->items.size() || (m->items[item].flags & MF_SEPARATOR)) return FALSE;
    m->defaultPosition = static_cast<int>(item);
    return TRUE;
  }
  for (std::size_t i = 0; i < m->items.size(); ++i)
    if (m->items[i].popup == nullptr && !(m->items[i].flags & MF_SEPARATOR) && m->items[i].id == item) {
      m->defaultPosition = static_cast<int>(i);
      return TRUE;
    }
  return FALSE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  Menu* m = MenuOf(menu);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  Window* ownerWindow = OnUiThread() ? Find(owner) : nullptr;
  // Each menu can be tracked once at a time, and the owner must be a window of this process found
  // on the UI thread.
  if (ownerWindow == nullptr || !EnsureUiThread() || m->open != nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  QMenu qmenu(ownerWindow->top()->widget());
  Fill(&qmenu, m);
  m->open = &qmenu;
  m->openOwner = owner;
  m->openAt = {x, y};
  m->chosen = 0;
  // exec blocks in Qt's nested loop; the menu may be destroyed or chosen from outside meanwhile.
  QAction* action = qmenu.exec(QPoint(x, y));
  // The menu may have been destroyed while it was open.
  m = MenuOf(menu);
  UINT chosen = 0;
  if (m != nullptr) {
    // No action means either a dismissal or a choice made by ChooseInOpenPopup, which left the id
    // in chosen.
    chosen = action != nullptr ? action->data().toUInt() : m->chosen;
    m->open = nullptr;
    m->openOwner = nullptr;
  }
  // With TPM_RETURNCMD the id itself is returned, 0 for none. Otherwise WM_COMMAND is posted and
  // delivered later from the event loop.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen == 0) return FALSE;
  Post(owner, WM_COMMAND, chosen, 0);
  return TRUE;
}

// Reverting destroys the menu, appended entries included, installs a fresh standard one and
// returns nullptr. Only dialogs built with WS_SYSMENU have a system menu.
HMENU GetSystemMenu(HWND window, BOOL revert) {
  DialogWindow* dialog = OnUiThread() ? AsDialog(Find(window)) : nullptr;
  if (dialog == nullptr || dialog->systemMenu == nullptr) return nullptr;
  if (revert) {
    DestroyMenu(dialog->systemMenu);
    dialog->systemMenu = NewSystemMenu();
    return nullptr;
  }
  return dialog->systemMenu;
}
