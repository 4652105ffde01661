/*
 * Parses a "typelib" block of resource-file lines into a tlb::Library of interfaces, records and
 * classes, then checks and completes it. Parser reads the block in one pass, storing each type as
 * written and recording in maps which line each type, function and field came from. Only after the
 * closing "end" does Resolve walk the types in definition order, resolving names, computing record
 * layouts and vtable slots, and enforcing each kind's rules. Because the walk follows definition
 * order, a record or interface that refers to an earlier one finds that type's size, alignment or
 * first slot already computed. Cursor does the token-by-token reading of each line, and Find,
 * SizeOf and IsInterfaceType serve both the parser and users of the finished Library.
 */
#include "platform/resources/typedesc.h"

#include <map>
#include <set>

#include "platform/core/text.h"

namespace tlb {
namespace {

using res::Line;
using res::Token;

// A base type name, its variant type code, and the byte size used both as its size and as its
// alignment.
struct BaseType {
  std::string_view name;
  std::uint16_t vt;
  std::uint32_t size;
};

// Pointer-sized entries follow the build's pointer width, so BSTR is 4 or 8 bytes and VARIANT 16
// or 24. Names are matched exactly and case-sensitively.
constexpr BaseType kBaseTypes[] = {
    {"CHAR", kI1, 1},
    {"BYTE", kUI1, 1},
    {"SHORT", kI2, 2},
    {"USHORT", kUI2, 2},
    {"LONG", kI4, 4},
    {"ULONG", kUI4, 4},
    {"INT", kInt, 4},
    {"UINT", kUInt, 4},
    {"LONGLONG", kI8, 8},
    {"ULONGLONG", kUI8, 8},
    {"FLOAT", kR4, 4},
    {"DOUBLE", kR8, 8},
    {"VARIANT_BOOL", kBool, 2},
    {"HRESULT", kError, 4},
    {"BSTR", kBstr, sizeof(void*)},
    {"VARIANT", kVariant, 8 + 2 * sizeof(void*)},
    {"IUnknown", kUnknown, sizeof(void*)},
    {"IDispatch", kDispatch, sizeof(void*)},
};

const BaseType* FindBase(std::string_view name) {
  for (const auto& b : kBaseTypes)
    if (b.name == name) return &b;
  return nullptr;
}

// Returns the first entry with that code. Inside the parser, every code that is not kUserDefined
// was set from a FindBase(name) hit, so the lookup finds an entry.
const BaseType* FindBase(std::uint16_t vt) {
  for (const auto& b : kBaseTypes)
    if (b.vt == vt) return &b;
  return nullptr;
}

// The value types a record field may have: every base type except strings, variants and interface
// pointers.
bool IsPlainNumber(std::uint16_t vt) { return vt != kBstr && vt != kVariant && vt != kUnknown && vt != kDispatch; }

// Reads the tokens of one line from left to right.
class Cursor {
 public:
  // Keeps a reference to the line, so the Line must outlive the cursor; each cursor serves one
  // line.
  explicit Cursor(const Line& line) : line_(line) {}

  bool AtEnd() const { return i_ >= line_.tokens.size(); }
  bool IsWord(std::string_view w) const { return Is(Token::kWord, w); }
  // The string_view points at the parameter and is valid only for this call, during which Is uses
  // it.
  bool IsPunct(char c) const { return Is(Token::kPunct, std::string_view(&c, 1)); }

  // Each reader consumes a token only when its kind matches. A token of the right kind that then
  // fails to parse, such as an oversize number, is still consumed.
  bool Word(std::string* out) { return Take(Token::kWord, out); }
  bool Punct(char c) {
    if (!IsPunct(c)) return false;
    ++i_;
    return true;
  }
  bool Number(std::uint64_t max, std::uint64_t* out) {
    std::string text;
    return Take(Token::kNumber, &text) && res::ParseNumber(text, max, out);
  }
  bool Guid(GUID* out) {
    std::string text;
    return Take(Token::kGuid, &text) && GuidFromString(ToUtf16(text), out);
  }
  bool Text(std::u16string* out) {
    std::string body, why;
    return Take(Token::kString, &body) && res::DecodeWide(body, out, &why);
  }
  // A version is one number token containing a dot: "1.0" gives major 1 and minor 0. Each half
  // must fit 16 bits, and a token without a dot fails.
  bool Version(std::uint16_t* major, std::uint16_t* minor) {
    std::string text;
    if (!Take(Token::kNumber, &text)) return false;
    const auto dot = text.find('.');
    std::uint64_t a, b;
    if (dot == std::string::npos || !res::ParseNumber(text.substr(0, dot), 0xFFFF, &a) ||
        !res::ParseNumber(text.substr(dot + 1), 0xFFFF, &b))
      return false;
    *major = static_cast<std::uint16_t>(a);
    *minor = static_cast<std::uint16_t>(b);
    return true;
  }

 private:
  bool Is(Token::Kind kind, std::string_view text) const {
    return !AtEnd() && line_.tokens[i_].kind == kind && line_.tokens[i_].text == text;
  }
  bool Take(Token::Kind kind, std::string* out) {
    if (AtEnd() || line_.tokens[i_].kind != kind) return false;
    *out = line_.tokens[i_++].text;
    return true;
  }

  const Line& line_;
  std::size_t i_ = 0;
};

// Parses a library block line by line; resolves and checks the types once the block has ended.
class Parser {
 public:
  // Works on a copy of *pos; the caller's *pos is written only when the block's end line is
  // reached.
  Parser(const std::vector<Line>& lines, std::size_t* pos, Library* lib, std::string* error)
      : lines_(lines), pos_(*pos), posOut_(pos), lib_(lib), error_(error) {}

  bool Run() {
    if (!Head()) return false;
    bool haveGuid = false, haveVersion = false;
    for (++pos_; pos_ < lines_.size(); ++pos_) {
      const Line& line = lines_[pos_];
      Cursor c(line);
      std::string word;
      // A line that does not start with a word leaves word empty, and LibraryLine then rejects it.
      c.Word(&word);
      if (word == "end" && c.AtEnd()) {
        *posOut_ = pos_ + 1;
        if (!haveGuid || !haveVersion) return Fail(lines_[head_], "library needs uuid and version");
        return Resolve();
      }
      if (!LibraryLine(word, line, c, &haveGuid, &haveVersion)) return false;
    }
    return Fail(lines_[head_], "missing end");
  }

 private:
  bool Fail(const Line& line, std::string_view what) {
    *error_ = res::LineError(line, what);
    return false;
  }

  // Remembers the header line for errors that concern the library as a whole.
  bool Head() {
    head_ = pos_;
    Cursor c(lines_[pos_]);
    std::string word, name;
    std::uint64_t id;
    if (!c.Word(&word) || word != "typelib" || !c.Number(0xFFFF, &id) || id == 0 || !c.Word(&name) || !c.AtEnd())
      return Fail(lines_[pos_], "expected: typelib <id> <name>");
    lib_->resourceId = static_cast<std::uint32_t>(id);
    lib_->name = ToUtf16(name);
    return true;
  }

  bool LibraryLine(const std::string& word, const Line& line, Cursor& c, bool* haveGuid, bool* haveVersion) {
    std::uint64_t n;
    std::string kind;
    // Each keyword line must be complete. One whose argument fails to parse falls through to the
    // final "unexpected line" error. The assignment both records that the uuid was seen and
    // returns true.
    if (word == "uuid" && c.Guid(&lib_->guid) && c.AtEnd()) return *haveGuid = true;
    if (word == "version" && c.Version(&lib_->major, &lib_->minor) && c.AtEnd()) return *haveVersion = true;
    if (word == "lcid" && c.Number(0xFFFFFFFF, &n) && c.AtEnd())
      return lib_->lcid = static_cast<std::uint32_t>(n), true;
    if (word == "helpstring" && c.Text(&lib_->help) && c.AtEnd()) return true;
    if (word == "syskind" && c.Word(&kind) && c.AtEnd() && (kind == "win32" || kind == "win64")) {
      lib_->syskind = kind == "win32" ? kWin32 : kWin64;
      return true;
    }
    if (word == "interface" || word == "record" || word == "class") return TypeBlock(word, line, c);
    return Fail(line, "unexpected line in typelib");
  }

  // Reads a type's header line and its lines up to "end".
  bool TypeBlock(const std::string& word, const Line& line, Cursor& c) {
    TypeEntry type;
    std::string name, base;
    type.kind = word == "interface" ? Kind::kInterface : word == "record" ? Kind::kRecord : Kind::kClass;
    if (!c.Word(&name)) return Fail(line, "expected a type name");
    if (type.kind == Kind::kInterface && !(c.Punct(':') && c.Word(&base)))
      return Fail(line, "expected: interface <name> : <base>");
    if (!c.AtEnd()) return Fail(line, "unexpected text after the type name");
    type.name = ToUtf16(name);
    type.base = ToUtf16(base);
    // Names are unique case-insensitively, since Find uses EqualNoCase, and may not reuse a base
    // type name such as LONG.
    if (FindBase(name) != nullptr || lib_->Find(type.name) >= 0) return Fail(line, "duplicate type name " + name);
    // Classes are creatable unless a flags line says noncreatable.
    if (type.kind == Kind::kClass) type.flags = kCanCreate;
    // The type is pushed only at its end, so its future index is the current size. current_ keys
    // the line maps and haveDefault_ until then.
    current_ = lib_->types.size();
    lines_of_[current_] = pos_;
    for (++pos_; pos_ < lines_.size(); ++pos_) {
      Cursor m(lines_[pos_]);
      // The end line may carry nothing else; "end" is read into name only to consume it.
      if (m.IsWord("end")) {
        m.Word(&name);
        if (!m.AtEnd()) return Fail(lines_[pos_], "unexpected text after end");
        lib_->types.push_back(std::move(type));
        return true;
      }
      if (!MemberLine(&type, lines_[pos_], m)) return false;
    }
    return Fail(line, "missing end");
  }

  bool MemberLine(TypeEntry* type, const Line& line, Cursor& c) {
    std::string word;
    // In a record, any line not starting with "size" is read as a field.
    if (type->kind == Kind::kRecord && !c.IsWord("size")) return FieldLine(type, line, c);
    c.Word(&word);
    if (word == "uuid" && type->kind != Kind::kRecord) {
      if (c.Guid(&type->guid) && c.AtEnd()) return true;
    } else if (word == "helpstring") {
      if (c.Text(&type->help) && c.AtEnd()) return true;
    } else if (word == "flags" && type->kind != Kind::kRecord) {
      return FlagsLine(type, line, c);
    } else if (type->kind == Kind::kInterface && (word == "method" || word == "propget" || word == "propput")) {
      return FunctionLine(type, word, line, c);
    } else if (type->kind == Kind::kRecord && word == "size") {
      std::uint64_t n;
      if (c.Number(0x7FFFFFFF, &n) && c.AtEnd()) return type->size = static_cast<std::uint32_t>(n), true;
    } else if (type->kind == Kind::kClass && (word == "default" || word == "implements")) {
      std::string name;
      if (!c.Word(&name) || !c.AtEnd()) return Fail(line, "expected an interface name");
      if (word == "default") {
        // A class has at most one default interface. It goes to the front of interfaces, so
        // interfaces[0] is the default whenever one was written.
        if (!haveDefault_.insert(current_).second) return Fail(line, "second default interface");
        type->interfaces.insert(type->interfaces.begin(), ToUtf16(name));
      } else {
        type->interfaces.push_back(ToUtf16(name));
      }
      return true;
    }
    // Also reached when a known keyword has malformed arguments.
    return Fail(line, "unexpected line in " + ToUtf8(type->name));
  }

  bool FlagsLine(TypeEntry* type, const Line& line, Cursor& c) {
    static const std::map<std::string, std::uint16_t, std::less<>> kInterfaceFlags = {
        {"dual", kDual}, {"oleautomation", kOleAutomation}, {"hidden", kHidden}, {"nonextensible", kNonExtensible}};
    std::string flag;
    // Flag words may repeat. The loop stops at the first non-word token, and anything left then is
    // an error; a bare "flags" line changes nothing.
    while (c.Word(&flag)) {
      // Which flags are allowed depends on the kind: classes take noncreatable and hidden,
      // interfaces the four in kInterfaceFlags.
      if (type->kind == Kind::kClass && flag == "noncreatable") {
        type->flags &= static_cast<std::uint16_t>(~kCanCreate);
      } else if (type->kind == Kind::kClass && flag == "hidden") {
        type->flags |= kHidden;
      } else if (const auto it = kInterfaceFlags.find(flag);
                 type->kind == Kind::kInterface && it != kInterfaceFlags.end()) {
        type->flags |= it->second;
      } else {
        return Fail(line, "unknown flag " + flag);
      }
    }
    return c.AtEnd() ? true : Fail(line, "expected flag names");
  }

  // A type as written: a name and stars; an interface's first star is its own.
  bool ReadType(Cursor& c, TypeRef* type, int* stars) {
    std::string name;
    if (!c.Word(&name)) return false;
    *stars = 0;
    while (c.Punct('*')) ++*stars;
    // Names not in kBaseTypes become user-defined references, resolved only after the block ends,
    // so a type may be named before it is written; Resolve decides later whether that order is
    // allowed.
    if (const BaseType* base = FindBase(name)) type->vt = base->vt;
    else type->vt = kUserDefined, type->name = ToUtf16(name);
    return true;
  }

  bool FunctionLine(TypeEntry* type, const std::string& word, const Line& line, Cursor& c) {
    Function f;
    std::uint64_t id;
    std::string name;
    f.kind = word == "method" ? kMethod : word == "propget" ? kPropGet : kPropPut;
    if (!c.Number(0xFFFFFFFF, &id) || !c.Word(&name) || !c.Punct('('))
      return Fail(line, "expected: " + word + " <id> <name>(<parameters>)");
    // The id keeps its 32-bit pattern in a signed field, so ids at or above 0x80000000 read as
    // negative.
    f.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
    f.name = ToUtf16(name);
    // The first parameter needs no comma, and each later one must be preceded by one. A line that
    // ends before ")" fails inside ReadParam because no type can be read.
    while (!c.Punct(')')) {
      if (!f.params.empty() && !c.Punct(',')) return Fail(line, "expected , or )");
      Param p;
      if (!ReadParam(c, &p, line)) return false;
      f.params.push_back(std::move(p));
    }
    if (!c.AtEnd()) return Fail(line, "unexpected text after the parameters");
    // Records the line so checks after the block can point at this function.
    functionLines_[{current_, type->functions.size()}] = pos_;
    type->functions.push_back(std::move(f));
    return true;
  }

  bool ReadParam(Cursor& c, Param* p, const Line& line) {
    // Attribute words may come in any order and may repeat; they are consumed up to the type name.
    for (;;) {
      if (c.IsWord("in")) p->in = true;
      else if (c.IsWord("out")) p->out = true;
      else if (c.IsWord("retval")) p->retval = true;
      else if (c.IsWord("optional")) p->optional = true;
      else break;
      std::string skip;
      c.Word(&skip);
    }
    // A parameter with neither in nor out counts as in.
    if (!p->in && !p->out) p->in = true;
    int stars;
    std::string name;
    if (!ReadType(c, &p->type, &stars) || !c.Word(&name)) return Fail(line, "expected: [in] [out] <type> <name>");
    p->type.indirection = stars;
    p->name = ToUtf16(name);
    return true;
  }

  bool FieldLine(TypeEntry* type, const Line& line, Cursor& c) {
    Field f;
    int stars;
    std::string name;
    if (!ReadType(c, &f.type, &stars) || !c.Word(&name))
      return Fail(line, "expected: <type> <name>[<count>]... [at <offset>]");
    // Any star is rejected, so "LONG* p" fails even before dimensions and offsets are read.
    if (stars != 0) return Fail(line, "record fields cannot be pointers");
    f.name = ToUtf16(name);
    while (c.Punct('[')) {
      std::uint64_t n;
      // Each dimension is 1..0xFFFFFF; "LONG a[2][3]" stores dims {2, 3}.
      if (!c.Number(0xFFFFFF, &n) || n == 0 || !c.Punct(']')) return Fail(line, "expected [<count>]");
      f.type.dims.push_back(static_cast<std::uint32_t>(n));
    }
    // ~0 marks that no "at" was written; a written offset is compared with the computed one in
    // Layout.
    std::uint64_t at = ~0ull;
    if (c.IsWord("at")) {
      std::string skip;
      c.Word(&skip);
      if (!c.Number(0x7FFFFFFF, &at)) return Fail(line, "expected an offset after at");
    }
    if (!c.AtEnd()) return Fail(line, "unexpected text after the field");
    fieldOffsets_[{current_, type->fields.size()}] = {pos_, at};
    type->fields.push_back(std::move(f));
    return true;
  }

  // --- after the block: references, layouts, slots and the rules of each kind ---

  bool Resolve() {
    // GUIDs are compared through their string form. Records neither need a uuid nor take part in
    // the duplicate check.
    std::set<std::u16string> guids;
    for (std::size_t i = 0; i < lib_->types.size(); ++i) {
      TypeEntry& t = lib_->types[i];
      const Line& line = lines_[lines_of_[i]];
      if (t.kind != Kind::kRecord && t.guid == GUID_NULL) return Fail(line, ToUtf8(t.name) + " needs a uuid");
      if (t.kind != Kind::kRecord && !guids.insert(GuidToString(t.guid)).second) return Fail(line, "duplicate uuid");
      // Types are handled in definition order, so a record or interface that refers to an earlier
      // one finds it already laid out or given its slots.
      const bool ok = t.kind == Kind::kInterface ? ResolveInterface(i)
                      : t.kind == Kind::kRecord  ? Layout(i)
                                                 : ResolveClass(i);
      if (!ok) return false;
    }
    return true;
  }

  // A before >= 0 allows only types with a smaller index, so a record cannot contain itself or a
  // later record; -1 allows any type. A class is never a valid target and is reported as unknown.
  bool ResolveTypeName(TypeRef* type, const Line& line, int before) {
    if (type->vt != kUserDefined) return true;
    type->target = lib_->Find(type->name);
    if (type->target >= 0 && lib_->types[type->target].kind == Kind::kClass) type->target = -1;
    if (type->target < 0 || (before >= 0 && type->target >= before))
      return Fail(line, "unknown type " + ToUtf8(type->name) + (before >= 0 ? " (define it before use)" : ""));
    return true;
  }

  bool Layout(std::size_t index) {
    TypeEntry& t = lib_->types[index];
    std::uint32_t offset = 0;
    std::set<std::u16string> names;
    for (std::size_t k = 0; k < t.fields.size(); ++k) {
      Field& f = t.fields[k];
      const auto [lineIndex, at] = fieldOffsets_[{index, k}];
      const Line& line = lines_[lineIndex];
      // Fields may only use records defined earlier, and the in-order walk has already laid those
      // out.
      if (!ResolveTypeName(&f.type, line, static_cast<int>(index))) return false;
      if (f.type.target >= 0 && lib_->types[f.type.target].kind != Kind::kRecord)
        return Fail(line, "a field must be a number or a record");
      if (f.type.vt != kUserDefined && !IsPlainNumber(f.type.vt))
        return Fail(line, "a field must be a number or a record");
      // Field names are compared after FoldUpper, so "Size" and "size" clash.
      if (!names.insert(FoldUpper(f.name)).second) return Fail(line, "duplicate field name");
      const std::uint32_t align = AlignOf(f.type);
      // Rounds up to the field's alignment. Example: a BYTE at offset 0 leaves offset 1; a
      // following LONG aligns to 4, (1 + 3) / 4 * 4 = 4, so it sits at 4.
      offset = (offset + align - 1) / align * align;
      // A written offset must equal the computed one, and the message gives the correct value.
      if (at != ~0ull && at != offset) return Fail(line, "field offset is " + std::to_string(offset));
      const std::uint64_t size = static_cast<std::uint64_t>(SizeOf(*lib_, f.type));
      // The end of the field is checked in 64 bits against 0x7FFFFFFF before it is stored in
      // 32-bit members.
      if (offset + size > 0x7FFFFFFF) return Fail(line, "record too large");
      f.offset = offset;
      f.size = static_cast<std::uint32_t>(size);
      offset += f.size;
      t.alignment = std::max(t.alignment, align);
    }
    // The record's size rounds up to its strictest field alignment: LONG then BYTE ends at 5,
    // which rounds up to 8.
    const std::uint32_t size = (offset + t.alignment - 1) / t.alignment * t.alignment;
    if (t.fields.empty()) return Fail(lines_[lines_of_[index]], "a record needs fields");
    // A written "size" line must agree with the computed size; without one, the computed size is
    // used.
    if (t.size != 0 && t.size != size) return Fail(lines_[lines_of_[index]], "record size is " + std::to_string(size));
    t.size = size;
    return true;
  }

  std::uint32_t AlignOf(const TypeRef& type) const {
    // A record aligns like its strictest field, and a base type to its own size. dims are not
    // consulted, so an array aligns like its element.
    if (type.vt == kUserDefined) return lib_->types[type.target].alignment;
    return FindBase(type.vt)->size;
  }

  bool ResolveInterface(std::size_t index) {
    TypeEntry& t = lib_->types[index];
    const Line& line = lines_[lines_of_[index]];
    // IUnknown has three methods and IDispatch seven, so an interface's own functions start at
    // slot 3 or 7.
    if (t.base == u"IUnknown" || t.base == u"IDispatch") {
      t.firstSlot = t.base == u"IUnknown" ? 3 : 7;
      if (t.base == u"IDispatch") t.flags |= kDispatchable;
    } else {
      t.baseIndex = lib_->Find(t.base);
      // The base must be an earlier interface, whose firstSlot is therefore already computed.
      // Example: an interface on IDispatch with two functions takes slots 7 and 8, and one derived
      // from it starts at 9.
      if (t.baseIndex < 0 || t.baseIndex >= static_cast<int>(index) ||
          lib_->types[t.baseIndex].kind != Kind::kInterface)
        return Fail(line, "base " + ToUtf8(t.base) + " must be IUnknown, IDispatch or an interface defined before");
      const TypeEntry& base = lib_->types[t.baseIndex];
      t.firstSlot = base.firstSlot + static_cast<int>(base.functions.size());
      // kDispatchable passes down the chain, so a dual interface may derive from another
      // IDispatch-based interface.
      t.flags |= base.flags & kDispatchable;
    }
    if ((t.flags & kDual) && !(t.flags & kDispatchable))
      return Fail(line, "a dual interface must derive from IDispatch");
    for (std::size_t k = 0; k < t.functions.size(); ++k) {
      t.functions[k].slot = t.firstSlot + static_cast<int>(k);
      // Slots follow the order in which the functions were written.
      if (!CheckFunction(&t, k, lines_[functionLines_[{index, k}]])) return false;
    }
    return true;
  }

  bool CheckFunction(TypeEntry* t, std::size_t k, const Line& line) {
    Function& f = t->functions[k];
    // Each function is compared with the earlier ones. A shared name (case-insensitive) or id is
    // an error, except for a propget and propput pair with both the same name and the same id.
    // Example: propget 5 Name and propput 5 Name pass; a method 5 beside either fails.
    for (std::size_t j = 0; j < k; ++j) {
      const Function& g = t->functions[j];
      const bool pair = f.kind != kMethod && g.kind != kMethod && f.kind != g.kind;
      const bool sameName = EqualNoCase(f.name, g.name), sameId = f.id == g.id;
      if ((sameName || sameId) && !(pair && sameName && sameId)) return Fail(line, "duplicate name or id");
    }
    std::set<std::u16string> names;
    for (std::size_t p = 0; p < f.params.size(); ++p) {
      Param& param = f.params[p];
      if (!names.insert(FoldUpper(param.name)).second) return Fail(line, "duplicate parameter name");
      if (!CheckParam(&param, p + 1 == f.params.size(), line)) return false;
    }
    // The value a propput sets is its last parameter, which must exist and not be out.
    if (f.kind == kPropPut && (f.params.empty() || f.params.back().out))
      return Fail(line, "propput needs an in parameter last");
    return true;
  }

  bool CheckParam(Param* p, bool last, const Line& line) {
    TypeRef& type = p->type;
    // Parameters may name any type in the library, whether defined before or after this interface.
    if (!ResolveTypeName(&type, line, -1)) return false;
    const bool record = type.target >= 0 && lib_->types[type.target].kind == Kind::kRecord;
    const std::string name = ToUtf8(p->name);
    // An interface is written with its own star, which is removed here: "IFoo* p" stores
    // indirection 0 and "IFoo** pp" stores 1.
    if (IsInterfaceType(*lib_, type)) {
      if (type.indirection < 1 || type.indirection > 2)
        return Fail(line, name + ": interfaces are passed as I* or I**");
      type.indirection -= 1;
    } else if (record ? type.indirection != 1 : type.indirection > 1) {
      return Fail(line, name + (record ? ": records are passed by pointer" : ": at most one *"));
    }
    // After the interface adjustment, an out parameter is exactly one pointer level, such as LONG*
    // or IFoo**.
    if (p->out && type.indirection != 1) return Fail(line, name + ": out parameters are pointers");
    if (p->retval && (!p->out || p->in || !last || record))
      return Fail(line, name + ": retval must be the last out pointer");
    // Optional applies only to an in VARIANT passed by value.
    if (p->optional && (p->out || type.vt != kVariant || type.indirection != 0))
      return Fail(line, name + ": only in VARIANT parameters can be optional");
    return true;
  }

  bool ResolveClass(std::size_t index) {
    TypeEntry& t = lib_->types[index];
    const Line& line = lines_[lines_of_[index]];
    // The interfaces a class lists may be defined anywhere in the library, but each must be an
    // interface.
    if (!haveDefault_.count(index)) return Fail(line, "a class needs a default interface");
    for (const auto& name : t.interfaces) {
      const int i = lib_->Find(name);
      if (i < 0 || lib_->types[i].kind != Kind::kInterface) return Fail(line, "unknown interface " + ToUtf8(name));
    }
    return true;
  }

  const std::vector<Line>& lines_;
  std::size_t pos_, head_ = 0;
  std::size_t* posOut_;
  Library* lib_;
  std::string* error_;
  // Where each type, function and field was written, for messages after the block has ended.
  // Keys are type indices (and member indices within the type).
  std::size_t current_ = 0;
  std::map<std::size_t, std::size_t> lines_of_;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> functionLines_;
  std::map<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::uint64_t>> fieldOffsets_;
  // Indices of classes that have already named their default interface.
  std::set<std::size_t> haveDefault_;
};

}  // namespace

// IUnknown and IDispatch count as interfaces, and so does a user type resolved to an interface; an
// unresolved reference (target < 0) does not.
bool IsInterfaceType(const Library& lib, const TypeRef& type) {
  if (type.vt == kUnknown || type.vt == kDispatch) return true;
  return type.vt == kUserDefined && type.target >= 0 && lib.types[type.target].kind == Kind::kInterface;
}

// Linear, case-insensitive search returning the first match, or -1.
int Library::Find(std::u16string_view name) const {
  for (std::size_t i = 0; i < types.size(); ++i)
    if (EqualNoCase(types[i].name, name)) return static_cast<int>(i);
  return -1;
}

// Records are skipped, since the parser neither requires nor checks uuids for them.
int Library::Find(const GUID& guid) const {
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i].kind != Kind::kRecord && types[i].guid == guid) return static_cast<int>(i);
  return -1;
}

// A user-defined type takes its record's computed size, and each dimension multiplies it: LONG
// [2][3] gives 4 * 2 * 3 = 24. The result is clamped at 0xFFFFFFFF.
std::uint32_t SizeOf(const Library& lib, const TypeRef& type) {
  std::uint64_t size = type.vt == kUserDefined ? lib.types[type.target].size : FindBase(type.vt)->size;
  for (const auto d : type.dims) size *= d;
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
}

// A new Parser is built for each block, because its maps and position belong to one run.
bool ParseLibrary(const std::vector<res::Line>& lines, std::size_t* pos, Library* out, std::string* error) {
  return Parser(lines, pos, out, error).Run();
}

// The text must be exactly one library block; empty text or lines after its end fail.
bool ParseLibraryText(std::string_view text, Library* out, std::string* error) {
  std::vector<res::Line> lines;
  if (!res::Tokenize(text, 1, &lines, error)) return false;
  std::size_t pos = 0;
  if (lines.empty()) return *error = "empty type library", false;
  if (!ParseLibrary(lines, &pos, out, error)) return false;
  if (pos != lines.size()) return *error = res::LineError(lines[pos], "text after the library"), false;
  return true;
}

}  // namespace tlb
