// The declarative record layer: one field table per record, one generic reader and one
// generic writer for all of them. No record has a hand-written reader or writer.
//
// Declaring a record: give it a static json_fields() (or specialise RecordTraits<T> with a
// static table()) that lists its fields in declared order, which is also the order of the
// written keys and of the array form:
//
//   struct DeviceGpioPinState {
//     std::string chip;
//     std::int32_t line = 0;
//     bool active_low = false;
//     std::optional<std::string> consumer;
//     std::vector<std::string> aliases;
//
//     static constexpr auto json_fields() {
//       using namespace ov::json;
//       using S = DeviceGpioPinState;
//       return record("DeviceGpioPinState",
//                     field("chip", &S::chip),                    // required, always written
//                     field("line", &S::line),
//                     field("activeLow", &S::active_low),
//                     field("consumer", &S::consumer, Read::optional, Absent::omitted),
//                     field("aliases", &S::aliases, Read::defaulted, Absent::omitted_when_empty))
//           .min_array(3);  // the array form may leave off the last two fields
//     }
//     bool operator==(const DeviceGpioPinState&) const = default;
//   };
//
//   auto pin = ov::json::from_text<DeviceGpioPinState>(body);   // stream reader
//   auto pin = ov::json::from_node<DeviceGpioPinState>(node);   // buffered reader
//   std::string body = ov::json::to_compact(pin);               // also to_pretty, to_value
//
// Enumerations: declare, in the enumeration's namespace, a json_enum() found by ADL:
//
//   enum class ProvisioningStage { idle, failed };
//   constexpr auto json_enum(ProvisioningStage) {
//     using E = ProvisioningStage;
//     return ov::json::enum_table<E>("ProvisioningStage", {{E::idle, "idle"}, {E::failed, "failed"}});
//   }
//
// Field types: std::string, bool, std::uint16_t/uint32_t/uint64_t, std::int32_t/int64_t,
// double, records, enumerations, std::optional<X>, std::vector<X>,
// std::map<std::string, X> (written in ascending byte order of the keys; a key given twice
// keeps its later value), Value (any JSON value) and Node (any JSON value, as parsed).
// Another type can take part by specialising Codec<T> like the ones below.
//
// On read:  Read::required   absent -> "missing field `key`"; null refused unless the type
//                            is std::optional;
//           Read::optional   (std::optional member) absent or null -> none;
//           Read::defaulted  absent -> the member's value in a default-constructed record;
//                            null refused unless the type is std::optional.
// Absent:   Absent::always, Absent::omitted (none -> no key), Absent::null (none -> null),
//           Absent::omitted_when_empty (empty list, map or text -> no key),
//           Absent::omitted_unless_true (false -> no key).
//
// Reading rules (both readers): the value must be an object or an array, else
// "invalid type: <met>, expected struct <Name>". Object form: keys in any order, matched
// exactly; unknown keys skipped with their value; a known key twice -> "duplicate field
// `key`" (also when the first was null); after the object the first missing required key
// in declared order -> "missing field `key`". Array form: fields by position; fewer than
// the minimum -> "invalid length N, expected struct <Name> with K elements"; more than K ->
// "trailing characters" (stream reader) or "invalid length N, expected K elements in
// sequence" (buffered reader). Integers: a fraction, exponent or a number beyond 64 bits
// -> "invalid type: floating point `2.0`, expected u32"; out of range -> "invalid value:
// integer `-1`, expected u32". Messages met while parsing text end with
// " at line L column C" (JsonError::display()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/json_error.hpp"
#include "common/json/node.hpp"
#include "common/json/source.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/result.hpp"

namespace ov::json {

// ---------------------------------------------------------------------------------------
// Field tables

enum class Read : std::uint8_t { required, optional, defaulted };
enum class Absent : std::uint8_t { always, omitted, null, omitted_when_empty, omitted_unless_true };

template <class S, class M>
struct Field {
  using Record = S;
  using Member = M;
  std::string_view key;
  M S::*member;
  Read read;
  Absent absent;
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view key, M S::*member, Read read = Read::required,
                            Absent absent = Absent::always) {
  return Field<S, M>{key, member, read, absent};
}

template <class S, class... Fs>
struct RecordTable {
  std::string_view name;
  std::tuple<Fs...> fields;
  // Elements that the array form must hold; later fields may be left off the end.
  std::size_t array_min = sizeof...(Fs);

  constexpr RecordTable min_array(std::size_t n) const {
    RecordTable copy = *this;
    copy.array_min = n;
    return copy;
  }
};

template <class S, class... Ms>
constexpr RecordTable<S, Field<S, Ms>...> record(std::string_view name, Field<S, Ms>... fields) {
  return RecordTable<S, Field<S, Ms>...>{name, std::tuple<Field<S, Ms>...>{fields...}, sizeof...(Ms)};
}

// Specialise with `static constexpr auto table()` for a record that cannot carry
// json_fields() itself.
template <class T>
struct RecordTraits;

template <class T>
  requires requires { T::json_fields(); }
struct RecordTraits<T> {
  static constexpr auto table() { return T::json_fields(); }
};

template <class T>
concept JsonRecord = requires { RecordTraits<T>::table(); };

// ---------------------------------------------------------------------------------------
// Enumerations

template <class E>
struct EnumEntry {
  E value;
  std::string_view text;
};

template <class E, std::size_t N>
struct EnumTable {
  std::string_view name;
  std::array<EnumEntry<E>, N> entries;
};

template <class E, std::size_t N>
constexpr EnumTable<E, N> enum_table(std::string_view name, const EnumEntry<E> (&entries)[N]) {
  EnumTable<E, N> t{name, {}};
  for (std::size_t i = 0; i < N; ++i) t.entries[i] = entries[i];
  return t;
}

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires { json_enum(E{}); };

// The text of an enumeration value (empty for a value outside its table).
template <JsonEnum E>
constexpr std::string_view enum_text(E v) {
  for (const auto& e : json_enum(E{}).entries) {
    if (e.value == v) return e.text;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Reader messages

namespace detail {
std::string msg_missing_field(std::string_view key);
std::string msg_duplicate_field(std::string_view key);
std::string msg_invalid_length(std::size_t n, std::string_view expected);
std::string msg_invalid_type(std::string_view met, std::string_view expected);
std::string msg_invalid_value(std::string_view met, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("`a` or `b`" for two, "`a`" for one).
std::string msg_unknown_variant(std::string_view met, const std::string_view* names, std::size_t n);
std::string struct_label(std::string_view name);
std::string struct_array_label(std::string_view name, std::size_t fields);
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Codecs: how one C++ type is read from a source and written to a Writer.
//
//   static std::string expected();                            // label for "invalid type"
//   template <class Src> static Result<void, JsonError> read(Src& src, T& out);
//   static void write(Writer& w, const T& v);
//   static bool empty(const T& v);                            // for omitted_when_empty

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  template <class Src>
  static Result<void, JsonError> read(Src& src, std::string& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p != Peek::string) return Err(src.invalid_type("a string"));
    return src.take_string(out);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  template <class Src>
  static Result<void, JsonError> read(Src& src, bool& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p != Peek::boolean) return Err(src.invalid_type("a boolean"));
    OV_ASSIGN_OR_RETURN(out, src.take_bool());
    return Ok();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool empty(bool v) { return !v; }
};

// "u8", "u16", "u32", "u64", "i8" ... "i64": the label of an integer field in messages.
template <class I>
constexpr std::string_view int_label() {
  constexpr std::string_view labels[] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64"};
  constexpr std::size_t width = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
  return labels[(std::is_signed_v<I> ? 4 : 0) + width];
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) <= 8)
struct Codec<I> {
  static std::string expected() { return std::string(int_label<I>()); }
  template <class Src>
  static Result<void, JsonError> read(Src& src, I& out) {
    constexpr std::string_view label = int_label<I>();
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p != Peek::number) return Err(src.invalid_type(label));
    OV_ASSIGN_OR_RETURN(Number n, src.take_number());
    if (n.kind == NodeKind::floating) {
      return Err(src.error(detail::msg_invalid_type(describe_number(n), label)));
    }
    if (n.kind == NodeKind::unsigned_int) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return Err(src.error(detail::msg_invalid_value(describe_number(n), label)));
      }
      out = static_cast<I>(n.u);
      return Ok();
    }
    // A negative integer.
    if constexpr (std::is_unsigned_v<I>) {
      return Err(src.error(detail::msg_invalid_value(describe_number(n), label)));
    } else {
      if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        return Err(src.error(detail::msg_invalid_value(describe_number(n), label)));
      }
      out = static_cast<I>(n.i);
      return Ok();
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.u64(v);
    else w.i64(v);
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  template <class Src>
  static Result<void, JsonError> read(Src& src, double& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p != Peek::number) return Err(src.invalid_type("f64"));
    OV_ASSIGN_OR_RETURN(Number n, src.take_number());
    out = n.kind == NodeKind::floating   ? n.f
          : n.kind == NodeKind::signed_int ? static_cast<double>(n.i)
                                           : static_cast<double>(n.u);
    return Ok();
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  template <class Src>
  static Result<void, JsonError> read(Src& src, Value& out) {
    return src.take_value(out);
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// Writes a parsed node with its members in their parsed order.
void write_node(Writer& w, const Node& n);

template <>
struct Codec<Node> {
  static std::string expected() { return "any valid JSON value"; }
  template <class Src>
  static Result<void, JsonError> read(Src& src, Node& out) {
    return src.take_node(out);
  }
  static void write(Writer& w, const Node& v) { write_node(w, v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static std::string expected() { return Codec<X>::expected(); }
  template <class Src>
  static Result<void, JsonError> read(Src& src, std::optional<X>& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p == Peek::null) {
      out.reset();
      return src.take_null();
    }
    out.emplace();
    return Codec<X>::read(src, *out);
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) Codec<X>::write(w, *v);
    else w.null();
  }
  static bool empty(const std::optional<X>& v) {
    if (!v) return true;
    if constexpr (requires { Codec<X>::empty(*v); }) return Codec<X>::empty(*v);
    else return false;
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static std::string expected() { return "a sequence"; }
  template <class Src>
  static Result<void, JsonError> read(Src& src, std::vector<X>& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p != Peek::array) return Err(src.invalid_type("a sequence"));
    out.clear();
    OV_TRY(src.begin_array());
    for (;;) {
      OV_ASSIGN_OR_RETURN(bool more, src.next_element());
      if (!more) return Ok();
      out.emplace_back();
      OV_TRY(Codec<X>::read(src, out.back()));
    }
  }
  static void write(Writer& w, const std::vector<X>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<X>::write(w, x);
    w.end_array();
  }
  static bool empty(const std::vector<X>& v) { return v.empty(); }
};

template <class X>
struct Codec<std::map<std::string, X>> {
  static std::string expected() { return "a map"; }
  template <class Src>
  static Result<void, JsonError> read(Src& src, std::map<std::string, X>& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p != Peek::object) return Err(src.invalid_type("a map"));
    out.clear();
    OV_TRY(src.begin_object());
    std::string_view key;
    for (;;) {
      OV_ASSIGN_OR_RETURN(bool more, src.next_key(key));
      if (!more) return Ok();
      X value{};
      std::string k(key);
      OV_TRY(Codec<X>::read(src, value));
      out.insert_or_assign(std::move(k), std::move(value));
    }
  }
  static void write(Writer& w, const std::map<std::string, X>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      Codec<X>::write(w, x);
    }
    w.end_object();
  }
  static bool empty(const std::map<std::string, X>& v) { return v.empty(); }
};

template <JsonEnum E>
struct Codec<E> {
  static constexpr auto table() { return json_enum(E{}); }

  static std::string expected() { return "enum " + std::string(table().name); }

  template <class Src>
  static Result<void, JsonError> read(Src& src, E& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p == Peek::string) {
      std::string text;
      OV_TRY(src.take_string(text));
      return match(src, text, out);
    }
    if (p != Peek::object) return Err(src.invalid_type("string or map"));
    // {"variant": null}
    OV_TRY(src.begin_object());
    std::string_view key;
    OV_ASSIGN_OR_RETURN(bool has_key, src.next_key(key));
    if (!has_key) return Err(src.error(detail::msg_invalid_length(0, "map with a single key")));
    OV_TRY(match(src, key, out));
    OV_ASSIGN_OR_RETURN(Peek vp, src.peek());
    if (vp != Peek::null) return Err(src.invalid_type("unit variant"));
    OV_TRY(src.take_null());
    OV_ASSIGN_OR_RETURN(bool more, src.next_key(key));
    if (more) return Err(src.error(detail::msg_invalid_length(2, "map with a single key")));
    return Ok();
  }

  static void write(Writer& w, E v) { w.string(enum_text(v)); }

 private:
  template <class Src>
  static Result<void, JsonError> match(Src& src, std::string_view text, E& out) {
    constexpr auto t = table();
    for (const auto& e : t.entries) {
      if (e.text == text) {
        out = e.value;
        return Ok();
      }
    }
    std::array<std::string_view, t.entries.size()> names{};
    for (std::size_t i = 0; i < t.entries.size(); ++i) names[i] = t.entries[i].text;
    return Err(src.error(detail::msg_unknown_variant(text, names.data(), names.size())));
  }
};

template <JsonRecord T>
struct Codec<T> {
  static constexpr auto table() { return RecordTraits<T>::table(); }
  static constexpr std::size_t kFields = std::tuple_size_v<decltype(table().fields)>;

  static std::string expected() { return detail::struct_label(table().name); }

  template <class Src>
  static Result<void, JsonError> read(Src& src, T& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p == Peek::object) return read_object(src, out);
    if (p == Peek::array) return read_array(src, out);
    return Err(src.invalid_type(detail::struct_label(table().name)));
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The keys and values of the record without the braces (for a record whose object
  // carries more keys, such as a tagged variant).
  static void write_members(Writer& w, const T& v) {
    std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, table().fields);
  }

 private:
  static constexpr std::array<std::string_view, kFields> keys() {
    std::array<std::string_view, kFields> k{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((k[i++] = f.key), ...); }, table().fields);
    return k;
  }

  template <std::size_t I, class Src>
  static Result<void, JsonError> read_at(Src& src, T& out) {
    constexpr auto f = std::get<I>(table().fields);
    using M = typename decltype(f)::Member;
    return Codec<M>::read(src, out.*(f.member));
  }

  template <class Src>
  static Result<void, JsonError> read_index(Src& src, T& out, std::size_t idx) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Result<void, JsonError> r = Ok();
      (void)((idx == I ? (r = read_at<I>(src, out), true) : false) || ...);
      return r;
    }(std::make_index_sequence<kFields>{});
  }

  template <class Src>
  static Result<void, JsonError> read_object(Src& src, T& out) {
    static constexpr auto kKeys = keys();
    std::array<bool, kFields> seen{};
    OV_TRY(src.begin_object());
    std::string_view key;
    for (;;) {
      OV_ASSIGN_OR_RETURN(bool more, src.next_key(key));
      if (!more) break;
      std::size_t idx = 0;
      while (idx < kFields && kKeys[idx] != key) ++idx;
      if (idx == kFields) {
        OV_TRY(src.skip());
        continue;
      }
      if (seen[idx]) return Err(src.error(detail::msg_duplicate_field(key)));
      seen[idx] = true;
      OV_TRY(read_index(src, out, idx));
    }
    std::size_t missing = kFields;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((missing == kFields && !seen[i] && f.read == Read::required ? (missing = i, ++i) : ++i), ...);
        },
        table().fields);
    if (missing != kFields) return Err(src.error(detail::msg_missing_field(kKeys[missing])));
    return Ok();
  }

  template <class Src>
  static Result<void, JsonError> read_array(Src& src, T& out) {
    constexpr auto t = table();
    OV_TRY(src.begin_array());
    std::size_t read = 0;
    bool closed = false;
    Result<void, JsonError> r = Ok();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((step<I>(src, out, read, closed, r)) && ...);
    }(std::make_index_sequence<kFields>{});
    if (!r) return r;
    if (closed) {
      if (read < t.array_min) {
        return Err(src.error(detail::msg_invalid_length(read, detail::struct_array_label(t.name, kFields))));
      }
      return Ok();
    }
    return src.finish_array(read, kFields);
  }

  // Reads element I; false stops the walk (array closed or an error in `r`).
  template <std::size_t I, class Src>
  static bool step(Src& src, T& out, std::size_t& read, bool& closed, Result<void, JsonError>& r) {
    auto more = src.next_element();
    if (!more) {
      r = Err(std::move(more).error());
      return false;
    }
    if (!more.value()) {
      closed = true;
      return false;
    }
    r = read_at<I>(src, out);
    if (!r) return false;
    ++read;
    return true;
  }

  template <class F>
  static void write_field(Writer& w, const T& v, const F& f) {
    using M = typename F::Member;
    const M& m = v.*(f.member);
    switch (f.absent) {
      case Absent::omitted:
        if constexpr (requires { m.has_value(); }) {
          if (!m.has_value()) return;
        }
        break;
      case Absent::omitted_when_empty:
        if constexpr (requires { Codec<M>::empty(m); }) {
          if (Codec<M>::empty(m)) return;
        }
        break;
      case Absent::omitted_unless_true:
        if constexpr (std::is_same_v<M, bool>) {
          if (!m) return;
        } else if constexpr (requires { Codec<M>::empty(m); }) {
          if (Codec<M>::empty(m)) return;
        }
        break;
      case Absent::always:
      case Absent::null:
        break;
    }
    w.key(f.key);
    Codec<M>::write(w, m);
  }
};


// ---------------------------------------------------------------------------------------
// Tagged variants: one JSON object whose tag key (for example "kind") names the
// alternative and whose other keys are that alternative's fields. Each alternative is a
// record with a `static constexpr std::string_view json_tag`; the holder declares
//
//   struct CloudOutboxEntry {
//     std::variant<TelemetryEntry, JobStatusEntry> v;
//     static constexpr auto json_tagged() {
//       return ov::json::tagged("CloudOutboxEntry", "kind", &CloudOutboxEntry::v);
//     }
//   };
//
// Written: the tag key first, then the alternative's fields. Read: the whole object is
// read first and the tag may stand anywhere; a missing tag is "missing field `kind`", a
// second one "duplicate field `kind`", an unknown one "unknown variant `x`, expected one
// of ..."; keys of the object that the alternative does not know are skipped (the tag
// among them). The array form holds the tag text first, then the alternative's fields.

template <class H, class V>
struct TaggedTable {
  std::string_view name;
  std::string_view tag_key;
  V H::*member;
};

template <class H, class V>
constexpr TaggedTable<H, V> tagged(std::string_view name, std::string_view tag_key, V H::*member) {
  return TaggedTable<H, V>{name, tag_key, member};
}

template <class T>
concept JsonTagged = requires { T::json_tagged(); };

template <class T>
struct VariantTags;
template <class... Alts>
struct VariantTags<std::variant<Alts...>> {
  static constexpr std::array<std::string_view, sizeof...(Alts)> tags{Alts::json_tag...};
};

template <JsonTagged T>
struct Codec<T> {
  static constexpr auto table() { return T::json_tagged(); }
  using V = std::remove_cvref_t<decltype(std::declval<T&>().*(table().member))>;
  static constexpr auto kTags = VariantTags<V>::tags;

  static std::string expected() { return detail::struct_label(table().name); }

  template <class Src>
  static Result<void, JsonError> read(Src& src, T& out) {
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    if (p != Peek::object && p != Peek::array) return Err(src.invalid_type(expected()));
    if constexpr (std::is_same_v<Src, TextSource>) {
      if (p == Peek::object) return read_text_object(src, out);
    }
    Node node;
    OV_TRY(src.take_node(node));
    NodeSource ns(node);
    std::string tag;
    if (p == Peek::object) {
      const Node* tag_node = nullptr;
      for (const auto& m : node.members) {
        if (m.key != table().tag_key) continue;
        if (tag_node) return Err(position(ns.error(detail::msg_duplicate_field(m.key)), m.value));
        tag_node = &m.value;
      }
      if (!tag_node) return Err(ns.error(detail::msg_missing_field(table().tag_key)));
      OV_TRY(read_tag(*tag_node, tag));
      return read_alternative(tag, *tag_node, node, out);
    }
    if (node.items.empty()) {
      return Err(ns.error(detail::msg_invalid_length(0, "a tag followed by the fields of " + expected())));
    }
    OV_TRY(read_tag(node.items.front(), tag));
    Node rest;
    rest.kind = NodeKind::array;
    rest.line = node.line;
    rest.column = node.column;
    rest.items.assign(std::make_move_iterator(node.items.begin() + 1), std::make_move_iterator(node.items.end()));
    return read_alternative(tag, node.items.front(), rest, out);
  }

  static void write(Writer& w, const T& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.begin_object();
          w.key(table().tag_key);
          w.string(A::json_tag);
          Codec<A>::write_members(w, alt);
          w.end_object();
        },
        v.*(table().member));
  }

 private:
  static JsonError position(JsonError e, const Node& at) {
    if (at.line > 0) {
      e.line = at.line;
      e.column = at.column;
    }
    return e;
  }

  // Straight from the text: one pass finds the tag, a second reads the fields.
  static Result<void, JsonError> read_text_object(TextSource& src, T& out) {
    const TextSource::Mark start = src.mark();
    OV_TRY(src.begin_object());
    std::string tag;
    bool have_tag = false;
    TextSource::Mark tag_at{};
    std::string_view key;
    for (;;) {
      OV_ASSIGN_OR_RETURN(bool more, src.next_key(key));
      if (!more) break;
      if (key != table().tag_key) {
        OV_TRY(src.skip());
        continue;
      }
      if (have_tag) return Err(src.error(detail::msg_duplicate_field(table().tag_key)));
      have_tag = true;
      OV_TRY(Codec<std::string>::read(src, tag));
      tag_at = src.mark();
    }
    if (!have_tag) return Err(src.error(detail::msg_missing_field(table().tag_key)));
    const TextSource::Mark end = src.mark();
    Result<void, JsonError> r = Ok();
    bool known = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((kTags[I] == tag ? (known = true, r = read_text_as<std::variant_alternative_t<I, V>>(src, start, out),
                                 true)
                              : false) ||
             ...);
    }(std::make_index_sequence<kTags.size()>{});
    if (!known) {
      src.rewind(tag_at);
      return Err(src.error(detail::msg_unknown_variant(tag, kTags.data(), kTags.size())));
    }
    if (r) src.rewind(end);
    return r;
  }

  template <class A>
  static Result<void, JsonError> read_text_as(TextSource& src, const TextSource::Mark& start, T& out) {
    src.rewind(start);
    A alt{};
    OV_TRY(Codec<A>::read(src, alt));
    out.*(table().member) = std::move(alt);
    return Ok();
  }

  static Result<void, JsonError> read_tag(const Node& tag_node, std::string& tag) {
    NodeSource ts(tag_node);
    return Codec<std::string>::read(ts, tag);
  }

  static Result<void, JsonError> read_alternative(const std::string& tag, const Node& tag_node, const Node& body,
                                                  T& out) {
    Result<void, JsonError> r = Err(NodeSource(tag_node).error(
        detail::msg_unknown_variant(tag, kTags.data(), kTags.size())));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((kTags[I] == tag ? (r = read_as<std::variant_alternative_t<I, V>>(body, out), true) : false) || ...);
    }(std::make_index_sequence<kTags.size()>{});
    return r;
  }

  template <class A>
  static Result<void, JsonError> read_as(const Node& body, T& out) {
    NodeSource ns(body);
    A alt{};
    OV_TRY(Codec<A>::read(ns, alt));
    out.*(table().member) = std::move(alt);
    return Ok();
  }
};

// ---------------------------------------------------------------------------------------
// Entry points

// Stream reader: exactly one value of type T in `text`, only whitespace after it.
template <class T>
Result<T, JsonError> from_text(std::string_view text) {
  TextSource src(text);
  T out{};
  OV_TRY(Codec<T>::read(src, out));
  OV_TRY(src.finish());
  return Result<T, JsonError>(std::move(out));
}

// Buffered reader: T from a parsed node (errors carry the node's position when it has one).
template <class T>
Result<T, JsonError> from_node(const Node& node, OverlongArray overlong = OverlongArray::elements_in_sequence) {
  NodeSource src(node, overlong);
  T out{};
  OV_TRY(Codec<T>::read(src, out));
  return Result<T, JsonError>(std::move(out));
}

// Buffered reader from a generic value (numbers classified by nlohmann's number types).
template <class T>
Result<T, JsonError> from_value(const Value& value, OverlongArray overlong = OverlongArray::elements_in_sequence) {
  return from_node<T>(to_node(value), overlong);
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Compact writer: the text with no whitespace between tokens.
template <class T>
std::string to_compact(const T& v) {
  Writer w(Writer::Style::compact);
  Codec<T>::write(w, v);
  return w.take_text();
}

// Pretty writer: nlohmann's dump(2) layout; `base_indent` levels for a value that sits
// inside a larger pretty document (its first line carries no indentation).
template <class T>
std::string to_pretty(const T& v, int base_indent = 0) {
  Writer w(Writer::Style::pretty, base_indent);
  Codec<T>::write(w, v);
  return w.take_text();
}

// Value writer: a generic value whose object keys are in ascending byte order.
template <class T>
Value to_value(const T& v) {
  Writer w(Writer::Style::value);
  Codec<T>::write(w, v);
  return w.take_value();
}

}  // namespace ov::json
