// The XML reader: a read-only document tree loaded from a file.
//
// The tree is read the way the programs' events files expect:
// - text made only of white space forms no node; comments, processing instructions, text and
//   CDATA sections inside elements are nodes, in document order;
// - the text of an attribute is its value; the text of an element is the character data of
//   the element and of all its descendants, CDATA included, comments and processing
//   instructions left out; leading and trailing white space is kept;
// - files in UTF-8 and UTF-16 (byte order mark, or a declaration with its byte pattern) and
//   ISO-8859-1 (declared) are read; all text comes out as UTF-16.
//
// Threads: one document and the nodes and lists taken from it are used by one thread at a
// time; separate documents are independent (documents sharing a tree through LoadKept only
// read it). A node keeps the tree it belongs to alive, so
// nodes stay valid after their document is destroyed or loads another file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/types.h"

namespace pugi {
struct xml_node_struct;
struct xml_attribute_struct;
}  // namespace pugi

struct XmlTree;  // a parsed file; defined where it is parsed

// Node kinds, numbered as the DOM numbers them.
enum class XmlNodeType : int {
  Null = 0,  // no node: what a failed look-up returns
  Element = 1,
  Attribute = 2,
  Text = 3,
  CData = 4,
  ProcessingInstruction = 7,
  Comment = 8,
};

class XmlNodeList;

// One node of a loaded tree, or the null node. Cheap to copy. Every member is noexcept.
class XmlNode {
 public:
  XmlNode() = default;

  explicit operator bool() const noexcept { return Type() != XmlNodeType::Null; }
  XmlNodeType Type() const noexcept;

  // The node's name: an element's or attribute's name, a processing instruction's target,
  // "#text", "#cdata-section" or "#comment". S_OK; E_OUTOFMEMORY; E_POINTER for a null node
  // or `name` == nullptr. *name is left as it was on failure.
  HRESULT Name(std::u16string* name) const noexcept;

  // The node's text (see the top of this file); a comment's or processing instruction's is
  // its content. S_OK; E_OUTOFMEMORY; E_POINTER for a null node or `text` == nullptr.
  HRESULT Text(std::u16string* text) const noexcept;

  // The child nodes of an element, in document order. Any other node has an empty list.
  XmlNodeList ChildNodes() const noexcept;

  // The first child node, or the null node when there is none.
  XmlNode FirstChild() const noexcept;

  // The element's attribute named exactly `name` (case-sensitive), as a node of type
  // Attribute; the null node when there is none or this is no element.
  XmlNode Attribute(std::u16string_view name) const noexcept;

 private:
  friend class XmlDocument;
  friend class XmlNodeList;
  XmlNode(std::shared_ptr<const XmlTree> tree, pugi::xml_node_struct* node) noexcept;
  XmlNode(std::shared_ptr<const XmlTree> tree, pugi::xml_attribute_struct* attribute) noexcept;

  std::shared_ptr<const XmlTree> tree_;
  pugi::xml_node_struct* node_ = nullptr;
  pugi::xml_attribute_struct* attribute_ = nullptr;
};

// The child nodes of one node, by position. Reading the items in ascending order is fast
// (the list remembers where it was); a random item costs a walk from the nearer known point.
class XmlNodeList {
 public:
  XmlNodeList() = default;

  // The number of child nodes.
  std::size_t Length() const noexcept;

  // The child at `index` (0 is the first), or the null node when index >= Length().
  XmlNode Item(std::size_t index) const noexcept;

 private:
  friend class XmlNode;
  explicit XmlNodeList(const XmlNode& parent) noexcept;

  XmlNode parent_;
  // The last item handed out, so that a loop over the list does not walk from the start.
  mutable std::size_t cursorIndex_ = 0;
  mutable pugi::xml_node_struct* cursor_ = nullptr;
};

// A document: empty until a file has been loaded. Not copyable.
class XmlDocument {
 public:
  XmlDocument() = default;
  ~XmlDocument() = default;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Reads the file at `path`: a host path, or a path as the programs write it ("C:\dir\f.xml",
  // mapped by HostPath). The whole file is parsed before Load returns.
  // Results: S_OK, the document holds the file's tree; S_FALSE, the file is missing,
  // unreadable or not well-formed, and the document is empty (LoadError() says why);
  // E_OUTOFMEMORY, the document is empty. Whatever the document held before is replaced.
  HRESULT Load(std::u16string_view path) noexcept;

  // Load for a file read again and again: while the file at `path` keeps its identity, size
  // and modification time, the tree of an earlier LoadKept is shared instead of read and
  // parsed again (trees are never changed once loaded). The few most recent files are kept.
  HRESULT LoadKept(std::u16string_view path) noexcept;

  // Reads `bytes` as the content of a file, as Load reads a file's (LoadError() then names no
  // file). Results as for Load; S_FALSE when they are not well-formed.
  HRESULT LoadBytes(std::string_view bytes) noexcept;

  // Why the last Load left the document empty, in English, for logs; empty after a success.
  const std::string& LoadError() const noexcept { return loadError_; }

  // The document element, or the null node when the document is empty.
  XmlNode DocumentElement() const noexcept;

  // The document element when its name is exactly `name` (case-sensitive); otherwise, and for
  // an empty document, the null node.
  XmlNode DocumentElement(std::u16string_view name) const noexcept;

 private:
  // Parses a file's bytes into the document; a failure's LoadError() starts with `errorPrefix`.
  HRESULT Parse(std::string_view bytes, std::string_view errorPrefix);

  std::shared_ptr<const XmlTree> tree_;
  std::string loadError_;
};
