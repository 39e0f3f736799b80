#include "config/codec.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/build.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "config/fields.hpp"

namespace ferrulink {

namespace {

// ---------------------------------------------------------------------------
// Parsing. nlohmann's own DOM folds duplicate keys, but the last of several
// keys that match one field (exactly or by letter case) must win, so a small
// DOM keeps every member in document order.

struct Member;

struct Value {
  enum Kind { kNull, kBool, kInt, kFloat, kString, kArray, kObject };
  Kind kind = kNull;
  bool flag = false;
  int64_t integer = 0;  // Int, when it fits an int64
  bool huge = false;    // Int beyond int64 (only its text is kept)
  std::string text;     // String contents, or a number as written
  std::vector<Value> items;
  std::vector<Member> members;  // std::pair may not hold an incomplete type
};

// Defined after Value because it holds one directly, while Value reaches its members through a
// vector.
struct Member {
  Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Value second;
};

// Deeper documents are refused: the DOM is freed recursively.
constexpr size_t kMaxDepth = 10000;

class DomBuilder {
 public:
  // The root is borrowed and must outlive the builder.
  explicit DomBuilder(Value& root) { root_ = &root; }

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::kBool;
    v.flag = b;
    return put(std::move(v));
  }
  bool number_integer(int64_t n) {
    Value v;
    v.kind = Value::kInt;
    v.integer = n;
    v.text = std::to_string(n);
    return put(std::move(v));
  }
  bool number_unsigned(uint64_t n) {
    Value v;
    v.kind = Value::kInt;
    v.huge = n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    v.integer = v.huge ? 0 : static_cast<int64_t>(n);
    v.text = std::to_string(n);
    return put(std::move(v));
  }
  bool number_float(double, const std::string& raw) {
    Value v;
    // Integers too long for 64 bits arrive here as well; they are out of
    // range either way.
    v.kind = raw.find_first_of(".eE") == std::string::npos ? Value::kInt : Value::kFloat;
    v.huge = v.kind == Value::kInt;
    v.text = raw;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::kString;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Value::kObject); }
  bool key(std::string& k) {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Value::kArray); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    if (!what.empty() && what.front() == '[') {
      size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    error_ = "json: " + what;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The slot the next value goes to: the root, the last member's value or a
  // new array element.
  Value* slot() {
    if (stack_.empty()) return root_;
    Value* top = stack_.back();
    if (top->kind == Value::kObject) return &top->members.back().second;
    top->items.emplace_back();
    return &top->items.back();
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    Value* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value* root_;
  std::vector<Value*> stack_;
  std::string error_;
};

Err parse(std::string_view json, Value& root) {
  DomBuilder builder(root);
  // sax_parse is strict by default, so extra text after the document is an error too.
  if (!nlohmann::json::sax_parse(json, &builder)) {
    // Drops the part of the tree built before the error.
    root = Value{};
    // The fallback text covers a callback that stopped the parse without setting error_, as
    // binary() does.
    return MakeError(builder.error().empty() ? "json: invalid JSON text" : builder.error());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Mapping the parsed document onto the records.

const char* kindName(const Value& v) {
  switch (v.kind) {
    case Value::kNull:
      return "null";
    case Value::kBool:
      return "bool";
    case Value::kInt:
    case Value::kFloat:
      return "number";
    case Value::kString:
      return "string";
    case Value::kArray:
      return "array";
    case Value::kObject:
      return "object";
  }
  return "value";
}

// Index of the field that key fills: exact match first, then ASCII case
// folded; -1 for a key without a field.
template <size_t N>
int matchKey(const std::array<std::string_view, N>& keys, std::string_view key) {
  // The whole table is tried for an exact match before any folding, so an exact key late in the
  // table beats a folded one before it. For a CertKeyPair, "Cert" has no exact match and folds to
  // "cert", index 0.
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFoldAscii(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

class Decoder {
 public:
  Err first;
  std::vector<UnusedKey>* unused = nullptr;

  void typeError(const Value& v, const std::string& field, std::string_view type) {
    if (first) return;
    std::string what = kindName(v);
    if (v.kind == Value::kInt || v.kind == Value::kFloat) what += " " + v.text;
    std::string text = "json: cannot unmarshal " + what + " into ";
    text += field.empty() ? std::string("value") : "field " + field;
    text += " of type ";
    text += type;
    first = MakeError(std::move(text));
  }

  void text(const Value& v, std::string& into, const std::string& field) {
    if (v.kind == Value::kNull) return;
    if (v.kind != Value::kString) return typeError(v, field, "string");
    into = v.text;
  }

  void integer(const Value& v, int32_t& into, const std::string& field) {
    if (v.kind == Value::kNull) return;
    if (v.kind != Value::kInt || v.huge || v.integer < std::numeric_limits<int32_t>::min() ||
        v.integer > std::numeric_limits<int32_t>::max()) {
      return typeError(v, field, "int32");
    }
    into = static_cast<int32_t>(v.integer);
  }

  void boolean(const Value& v, bool& into, const std::string& field) {
    if (v.kind == Value::kNull) return;
    if (v.kind != Value::kBool) return typeError(v, field, "bool");
    into = v.flag;
  }

  // A list is replaced as a whole, so that the last of duplicate keys wins;
  // each entry starts fresh.
  template <class T, class Fill>
  void list(const Value& v, List<T>& into, const std::string& field, std::string_view type, Fill fill) {
    if (v.kind == Value::kNull) {
      into.reset();
      return;
    }
    if (v.kind != Value::kArray) return typeError(v, field, type);
    std::vector<T> entries(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      fill(v.items[i], entries[i], field + "[" + std::to_string(i) + "]");
    }
    into = std::move(entries);
  }

  // An object fills the record member by member in document order; fields
  // it does not mention keep their values.
  template <size_t N, class Fill>
  void record(const Value& v, const std::array<std::string_view, N>& keys, const std::string& field,
              std::string_view type, Fill fill) {
    if (v.kind == Value::kNull) return;
    if (v.kind != Value::kObject) return typeError(v, field, type);
    for (const auto& [key, value] : v.members) {
      int i = matchKey(keys, key);
      if (i < 0) {
        if (unused) unused->push_back({field, key});
        continue;
      }
      std::string_view name = keys[static_cast<size_t>(i)];
      fill(i, value, field.empty() ? std::string(name) : field + "." + std::string(name));
    }
  }
};

// A value of each member type; records and lists recurse.
void fill(Decoder& d, const Value& v, std::string& into, const std::string& f) { d.text(v, into, f); }
void fill(Decoder& d, const Value& v, int32_t& into, const std::string& f) { d.integer(v, into, f); }
void fill(Decoder& d, const Value& v, bool& into, const std::string& f) { d.boolean(v, into, f); }

// Declared ahead because records and lists fill each other.
template <JsonRecord R>
void fill(Decoder& d, const Value& v, R& into, const std::string& f);

// An optional value (a key beyond the first configurations): null unsets
// it, as it makes a list absent; anything else sets and fills it.
template <class T>
void fill(Decoder& d, const Value& v, std::optional<T>& into, const std::string& f) {
  if (v.kind == Value::kNull) {
    into.reset();
    return;
  }
  // A value of the wrong type is an error and leaves it unset.
  Decoder one;
  one.unused = d.unused;
  T value{};
  fill(one, v, value, f);
  if (!one.first) {
    into = std::move(value);
  } else if (!d.first) {
    d.first = std::move(one.first);
  }
}

template <class T>
void fill(Decoder& d, const Value& v, List<T>& into, const std::string& f) {
  d.list(v, into, f, "list", [&d](const Value& e, T& entry, const std::string& p) { fill(d, e, entry, p); });
}

template <class T>
void fill(Decoder& d, const Value& v, std::vector<T>& into, const std::string& f) {
  List<T> list;
  fill(d, v, list, f);
  if (list) into = std::move(*list);
}

template <class T>
void fill(Decoder& d, const Value& v, OptionalList<T>& into, const std::string& f) {
  fill(d, v, static_cast<std::optional<std::vector<T>>&>(into), f);
}

template <JsonRecord R>
void fill(Decoder& d, const Value& v, R& into, const std::string& f) {
  // Position i in kKeys is position i in the field tuple, so the index found by matchKey selects
  // the field below.
  static constexpr auto kKeys = KeysOf<R>();
  d.record(v, kKeys, f, "object", [&](int index, const Value& m, const std::string& p) {
    // The members have different types, so the index cannot subscript the tuple at run time. The
    // fold counts i through the fields from left to right and fills the one where i equals index:
    // for a Tunnel, index 1 passes over listen and fills connect.
    std::apply(
        [&](const auto&... field) {
          int i = 0;
          ((i++ == index ? fill(d, m, into.*field.member, p) : void()), ...);
        },
        FieldsOf<R>::value);
  });
}

template <class C>
Err decode(std::string_view json, C& into, std::vector<UnusedKey>* unused = nullptr) {
  Value root;
  if (Err e = parse(json, root)) return e;
  Decoder d;
  d.unused = unused;
  fill(d, root, into, "");
  return d.first;
}

// ---------------------------------------------------------------------------
// Encoding.

class Writer {
 public:
  // The indent is kept as a view, so its text must outlive the writer.
  explicit Writer(std::string_view unit) : unit_(unit) {}

  // first_ serves all nesting levels: open() sets it for the new container, and close() clears it
  // because the parent then has at least one element. The element after a nested container
  // therefore gets its comma.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    // Depth drops before the line break, so the closing bracket lines up with the line that opened
    // the container.
    --depth_;
    if (!first_) newline();  // an empty container stays "[]" on its key's line
    out_ += bracket;
    first_ = false;
  }
  // Before each list element.
  void item() {
    if (!first_) out_ += ',';
    newline();
    first_ = false;
  }
  // Goes through item() for the comma and line break. A value must follow directly, by raw() or
  // open().
  void key(std::string_view k) {
    item();
    out_ += EncodeJsonString(k);
    out_ += unit_.empty() ? ":" : ": ";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    out_ += EncodeJsonString(v);
  }
  void integer(std::string_view k, int32_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void raw(std::string_view s) { out_ += s; }
  std::string take() { return std::move(out_); }

 private:
  // Does nothing in the compact form, where the commas from item() are enough.
  void newline() {
    if (unit_.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth_; ++i) out_ += unit_;
  }

  std::string_view unit_;
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

// A list element: a text or a record.
void write(Writer& w, const std::string& s) { w.raw(EncodeJsonString(s)); }

// Declared ahead because list and record members call it before its definition.
template <JsonRecord R>
void write(Writer& w, const R& record);

void writeMember(Writer& w, std::string_view k, const std::string& v) { w.text(k, v); }
void writeMember(Writer& w, std::string_view k, int32_t v) { w.integer(k, v); }
void writeMember(Writer& w, std::string_view k, bool v) { w.boolean(k, v); }

template <JsonRecord R>
void writeMember(Writer& w, std::string_view k, const R& record) {
  w.key(k);
  write(w, record);
}

// An unset optional value writes no key at all.
template <class T>
void writeMember(Writer& w, std::string_view k, const std::optional<T>& v) {
  if (v) writeMember(w, k, *v);
}

template <class T>
void writeMember(Writer& w, std::string_view k, const List<T>& list) {
  w.key(k);
  // An absent list is written as null, which the decoder reads back as absent.
  if (!list) return w.raw("null");
  w.open('[');
  for (const T& entry : *list) {
    w.item();
    write(w, entry);
  }
  w.close(']');
}

template <class T>
void writeMember(Writer& w, std::string_view k, const std::vector<T>& list) {
  w.key(k);
  w.open('[');
  for (const T& entry : list) {
    w.item();
    write(w, entry);
  }
  w.close(']');
}

template <class T>
void writeMember(Writer& w, std::string_view k, const OptionalList<T>& list) {
  if (list) writeMember(w, k, *list);
}

template <JsonRecord R>
void write(Writer& w, const R& record) {
  w.open('{');
  // The comma fold runs from left to right, so members appear in table order.
  std::apply([&](const auto&... field) { (writeMember(w, field.key, record.*field.member), ...); },
             FieldsOf<R>::value);
  w.close('}');
}

template <class C>
std::string encode(const C& config, std::string_view indent) {
  Writer w(indent);
  write(w, config);
  return w.take();
}

}  // namespace

Err DecodeConfig(std::string_view json, Config& into, std::vector<UnusedKey>* unused) {
  return decode(json, into, unused);
}
Err DecodeDisplayConfig(std::string_view json, _Config& into) { return decode(json, into); }

std::string EncodeConfig(const Config& config, std::string_view indent) { return encode(config, indent); }
std::string EncodeDisplayConfig(const _Config& config, std::string_view indent) {
  return encode(config, indent);
}

std::string EncodeJsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* e = ShortEscape(c)) {
        out += e;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = DecodeRune(text.substr(i)).len;
    if (n == 0) {
      // Each byte that starts no valid sequence stands for one U+FFFD.
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = text.substr(i, n);
    // U+2028 and U+2029 end lines in JavaScript.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
