#include "platform/xml/xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "platform/core/errors.h"
#include "platform/core/fd.h"
#include "platform/core/root.h"
#include "platform/core/text.h"

struct XmlTree {
  pugi::xml_document document;
};

namespace {

// Comments and processing instructions are nodes; white-space-only text is not (the parser
// drops it unless asked to keep it). The fragment mode keeps text that stands outside the
// document element, so that CheckWellFormed can refuse it instead of the parser ignoring it.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_fragment;

// The node after `node` in document order within the subtree of `top`, or the null node.
// Walks without recursion: a deeply nested file must not exhaust the stack.
pugi::xml_node NextInSubtree(pugi::xml_node node, pugi::xml_node top) {
  if (node.first_child()) return node.first_child();
  while (node != top) {
    if (node.next_sibling()) return node.next_sibling();
    node = node.parent();
  }
  return {};
}

const char* DuplicateAttribute(pugi::xml_node element) {
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
    for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute())
      if (std::strcmp(a.name(), b.name()) == 0) return a.name();
  return nullptr;
}

// The parser is lenient where a conforming reader is not. Refuses what it lets through that
// an events file could plausibly hold by mistake: no or several document elements, text
// beside the document element, an attribute given twice. Empty when the tree is acceptable.
std::string CheckWellFormed(const pugi::xml_document& document) {
  int elements = 0;
  for (pugi::xml_node top = document.first_child(); top; top = top.next_sibling()) {
    if (top.type() == pugi::node_element) ++elements;
    if (top.type() == pugi::node_pcdata || top.type() == pugi::node_cdata) return "text outside the document element";
  }
  if (elements == 0) return "no document element";
  if (elements > 1) return "more than one document element";

  const pugi::xml_node root = document.document_element();
  for (pugi::xml_node n = root; n; n = NextInSubtree(n, root))
    if (const char* name = DuplicateAttribute(n)) return std::string("attribute \"") + name + "\" given twice";
  return {};
}

XmlNodeType TypeOf(pugi::xml_node node) {
  switch (node.type()) {
    case pugi::node_element: return XmlNodeType::Element;
    case pugi::node_pcdata: return XmlNodeType::Text;
    case pugi::node_cdata: return XmlNodeType::CData;
    case pugi::node_comment: return XmlNodeType::Comment;
    case pugi::node_pi: return XmlNodeType::ProcessingInstruction;
    default: return XmlNodeType::Null;
  }
}

// An element's text: its character data and its descendants', in document order.
std::string ElementText(pugi::xml_node element) {
  std::string text;
  for (pugi::xml_node n = element; n; n = NextInSubtree(n, element))
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
  return text;
}

// Owns a file descriptor.
// Reads a whole regular file into *bytes. Empty on success; otherwise why not.
// The parser's own file loading is not used: it takes a directory's nonsensical size for a
// length to allocate, and blocks on a FIFO.
std::string ReadRegularFile(const std::string& path, std::string* bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return std::generic_category().message(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  bytes->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::generic_category().message(errno);
    bytes->append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---- XmlNode ----

XmlNode::XmlNode(std::shared_ptr<const XmlTree> tree, pugi::xml_node_struct* node) noexcept
    : tree_(std::move(tree)), node_(node) {}

XmlNode::XmlNode(std::shared_ptr<const XmlTree> tree, pugi::xml_attribute_struct* attribute) noexcept
    : tree_(std::move(tree)), attribute_(attribute) {}

XmlNodeType XmlNode::Type() const noexcept {
  if (attribute_ != nullptr) return XmlNodeType::Attribute;
  if (node_ == nullptr) return XmlNodeType::Null;
  return TypeOf(pugi::xml_node(node_));
}

HRESULT XmlNode::Name(std::u16string* name) const noexcept {
  if (name == nullptr || Type() == XmlNodeType::Null) return E_POINTER;
  try {
    switch (Type()) {
      case XmlNodeType::Attribute: *name = ToUtf16(pugi::xml_attribute(attribute_).name()); break;
      case XmlNodeType::Text: *name = u"#text"; break;
      case XmlNodeType::CData: *name = u"#cdata-section"; break;
      case XmlNodeType::Comment: *name = u"#comment"; break;
      default: *name = ToUtf16(pugi::xml_node(node_).name()); break;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT XmlNode::Text(std::u16string* text) const noexcept {
  if (text == nullptr || Type() == XmlNodeType::Null) return E_POINTER;
  try {
    if (attribute_ != nullptr) {
      *text = ToUtf16(pugi::xml_attribute(attribute_).value());
    } else {
      const pugi::xml_node node(node_);
      *text = ToUtf16(node.type() == pugi::node_element ? ElementText(node) : node.value());
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

XmlNodeList XmlNode::ChildNodes() const noexcept {
  return XmlNodeList(Type() == XmlNodeType::Element ? *this : XmlNode());
}

XmlNode XmlNode::FirstChild() const noexcept {
  if (Type() != XmlNodeType::Element) return {};
  pugi::xml_node child = pugi::xml_node(node_).first_child();
  return child ? XmlNode(tree_, child.internal_object()) : XmlNode();
}

XmlNode XmlNode::Attribute(std::u16string_view name) const noexcept {
  if (Type() != XmlNodeType::Element) return {};
  std::string utf8;
  try {
    utf8 = ToUtf8(name);
  } catch (const std::bad_alloc&) {
    return {};
  }
  // Compared by length too: a name with an embedded null must not match its prefix.
  for (pugi::xml_attribute a = pugi::xml_node(node_).first_attribute(); a; a = a.next_attribute())
    if (utf8 == a.name()) return XmlNode(tree_, a.internal_object());
  return {};
}

// ---- XmlNodeList ----

XmlNodeList::XmlNodeList(const XmlNode& parent) noexcept : parent_(parent) {}

std::size_t XmlNodeList::Length() const noexcept {
  if (parent_.node_ == nullptr) return 0;
  std::size_t n = 0;
  for (pugi::xml_node c = pugi::xml_node(parent_.node_).first_child(); c; c = c.next_sibling()) ++n;
  return n;
}

XmlNode XmlNodeList::Item(std::size_t index) const noexcept {
  if (parent_.node_ == nullptr) return {};
  pugi::xml_node node(cursor_);
  std::size_t at = cursorIndex_;
  if (!node || index < at) {
    node = pugi::xml_node(parent_.node_).first_child();
    at = 0;
  }
  for (; node && at < index; ++at) node = node.next_sibling();
  if (!node) return {};
  cursor_ = node.internal_object();
  cursorIndex_ = at;
  return XmlNode(parent_.tree_, node.internal_object());
}

// ---- XmlDocument ----

HRESULT XmlDocument::Load(std::u16string_view path) noexcept {
  tree_.reset();
  loadError_.clear();
  try {
    const std::string host = HostPath(path);
    std::string bytes;
    if (std::string why = ReadRegularFile(host, &bytes); !why.empty()) {
      loadError_ = host + ": " + why;
      return S_FALSE;
    }
    return Parse(bytes, host + ": ");
  } catch (const std::bad_alloc&) {
    loadError_.clear();
    return E_OUTOFMEMORY;
  }
}

HRESULT XmlDocument::LoadBytes(std::string_view bytes) noexcept {
  tree_.reset();
  loadError_.clear();
  try {
    return Parse(bytes, {});
  } catch (const std::bad_alloc&) {
    loadError_.clear();
    return E_OUTOFMEMORY;
  }
}

HRESULT XmlDocument::Parse(std::string_view bytes, std::string_view errorPrefix) {
  auto tree = std::make_shared<XmlTree>();
  const pugi::xml_parse_result parsed = tree->document.load_buffer(bytes.data(), bytes.size(), kParseOptions);
  if (parsed.status == pugi::status_out_of_memory) return E_OUTOFMEMORY;
  if (!parsed) {
    loadError_ = std::string(errorPrefix) + parsed.description();
    if (parsed.offset > 0) loadError_ += " at byte " + std::to_string(parsed.offset);
    return S_FALSE;
  }
  if (std::string why = CheckWellFormed(tree->document); !why.empty()) {
    loadError_ = std::string(errorPrefix) + why;
    return S_FALSE;
  }
  tree_ = std::move(tree);
  return S_OK;
}

namespace {

// The trees of the most recent LoadKept files, newest first, each with what identified its file.
struct KeptTree {
  std::string host;
  struct stat file;
  std::shared_ptr<const XmlTree> tree;
};
constexpr std::size_t kKeptTrees = 8;

std::mutex& KeptMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::list<KeptTree>& Kept() {
  static auto* kept = new std::list<KeptTree>;
  return *kept;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

HRESULT XmlDocument::LoadKept(std::u16string_view path) noexcept {
  struct stat before;
  std::string host;
  try {
    host = HostPath(path);
  } catch (const std::bad_alloc&) {
    tree_.reset();
    loadError_.clear();
    return E_OUTOFMEMORY;
  }
  if (stat(host.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return Load(path);
  {
    std::lock_guard lock(KeptMutex());
    auto& kept = Kept();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->host != host || !SameFile(it->file, before)) continue;
      kept.splice(kept.begin(), kept, it);
      tree_ = it->tree;
      loadError_.clear();
      return S_OK;
    }
  }
  const HRESULT hr = Load(path);
  // Kept only when the file did not change while it was read.
  struct stat after;
  if (hr != S_OK || stat(host.c_str(), &after) != 0 || !SameFile(before, after)) return hr;
  try {
    std::lock_guard lock(KeptMutex());
    auto& kept = Kept();
    std::erase_if(kept, [&](const KeptTree& k) { return k.host == host; });
    kept.push_front(KeptTree{host, after, tree_});
    if (kept.size() > kKeptTrees) kept.pop_back();
  } catch (const std::bad_alloc&) {
    // Not kept: the next load reads the file again.
  }
  return hr;
}

XmlNode XmlDocument::DocumentElement() const noexcept {
  if (!tree_) return {};
  return XmlNode(tree_, tree_->document.document_element().internal_object());
}

XmlNode XmlDocument::DocumentElement(std::u16string_view name) const noexcept {
  XmlNode element = DocumentElement();
  std::u16string actual;
  if (!element || element.Name(&actual) != S_OK || actual != name) return {};
  return element;
}
