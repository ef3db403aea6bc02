// The program's JSON reader and writer.
//
// Reading is strict and typed: `parse` turns text into a `Value` tree that keeps every member in text
// order (duplicates included, so that a record can refuse them) and remembers where each value ends, and
// `read<T>` turns a `Value` into a record, list, enum or scalar with the error texts the pages and the
// files expect ("missing field `x`", "invalid type: null, expected a boolean", ...).
//
// Writing goes through `nlohmann::ordered_json`, which keeps keys in the order they were added:
// `write_compact` gives `{"a":1,"b":[]}`, `write_pretty` the two-space layout of the program's files with
// no line break at the end. Floats that are not finite are written as null.
//
// A record declares its fields once, next to its type, and gets both its reader and its writer:
//
//   struct SealedKey { std::uint32_t key_version = 0; std::string sealed; };
//   inline auto json_fields(std::type_identity<SealedKey>) {
//     namespace json = quon_base::json;
//     return json::record("SealedKey", json::field("keyVersion", &SealedKey::key_version),
//                         json::field("sealed", &SealedKey::sealed));
//   }
//
//   auto key = quon_base::json::parse_as<SealedKey>(text);   // std::expected<SealedKey, Error>
//   std::string out = quon_base::json::write_pretty(*key);
//
// `json_fields` is found by argument-dependent lookup, so it lives in the record's own namespace. Unit
// enums declare their JSON names the same way with `json_variants` (see `variants`). Any other type can
// take part by specialising `Codec<T>` with `read` and `write`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quon_base::json {

// What the writers take: a JSON value whose object keys keep their insertion order.
using Json = nlohmann::ordered_json;

// Deeper nesting than this is refused while parsing, so hostile input cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Where a value ends in the text: the 1-based line and the column of its last byte on that line.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorKind {
  Syntax,  // the text is not one well-formed JSON value
  Data,    // well-formed JSON of the wrong shape for the type asked for
};

class Error {
 public:
  Error(ErrorKind kind, std::string message, std::optional<Position> position = std::nullopt);

  ErrorKind kind() const { return kind_; }
  // The display text without any position, e.g. "missing field `pieces`".
  const std::string& text() const { return message_; }
  // The display text followed by " at line L column C" when the error has a position.
  std::string text_with_position() const;
  const std::optional<Position>& position() const { return position_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<Position> position_;
};

enum class Kind { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

struct Member;

// One parsed JSON value. Whole numbers are `Unsigned` when not negative and `Signed` when negative; a
// whole number beyond 64 bits, "-0" and any number with a fraction or exponent is `Float`.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  double float_number = 0;
  std::string string;
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in text order, repeated keys kept
  Position end;                 // last byte of the value in the text; all zero when not parsed

  // The first member named `key`, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_end;
  Value value;
};

// Parses exactly one JSON value, white space (space, tab, line feed, carriage return) around it allowed.
// Empty text, text after the value, a byte-order mark and nesting deeper than `kMaxDepth` are errors.
std::expected<Value, Error> parse(std::string_view text);

// A page's JSON text as `Json`: read without recursion and in time linear in the text, also for objects
// with very many members. A container nested deeper than `kMaxDepth` is not built but read through and left
// as null; `too_deep` then holds the object keys on the way to the first such container, outermost first. A
// key given twice in one object keeps its first place and takes its last value; `repeated` then holds the
// object keys on the way to the first such key, outermost first, ending with the key itself, so that the
// caller can refuse the text as a typed reader would. Errors: the text is not exactly one JSON value with
// white space around it.
struct Document {
  Json value;
  std::optional<std::vector<std::string>> too_deep;
  std::optional<std::vector<std::string>> repeated;
};
std::expected<Document, Error> read_document(std::string_view text);

// The library's value as a `Value` tree, for the typed readers (object members in the value's order, a byte
// string as a sequence of numbers, no positions). Errors: nesting deeper than `kMaxDepth` ("recursion limit
// exceeded").
std::expected<Value, Error> from_json(const Json& value);

// The pretty and compact writers. Invalid UTF-8 in a string is written as U+FFFD, so writing never fails.
std::string write_compact(const Json& value);
std::string write_pretty(const Json& value);
// For values whose object keys are kept in ascending byte order.
std::string write_compact(const nlohmann::json& value);
std::string write_pretty(const nlohmann::json& value);

// The double closest to the shortest decimal text that reads back as `value`, so that a 32-bit float
// is written as 0.1 and not as 0.10000000149011612. Not-finite values are passed through.
double widen_float(float value);

// ---- Building blocks of the error texts, shared with hand-written codecs ----

// What was found, as the error texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected, Position position);
Error missing_field(std::string_view key, Position position);
Error duplicate_field(std::string_view key, Position position);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view text, std::span<const std::string_view> names,
                      std::optional<Position> position = std::nullopt);

// ---- Codecs ----

// `Codec<T>` reads a T from a `Value` and writes it as `Json`:
//   static std::expected<T, Error> read(const Value&);
//   static Json write(const T&);
template <typename T>
struct Codec;

template <typename T>
std::expected<T, Error> read(const Value& value) {
  return Codec<T>::read(value);
}

// Parses `text` and reads a T from it; errors of either step carry the position in the text.
template <typename T>
std::expected<T, Error> parse_as(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return Codec<T>::read(*value);
}

template <typename T>
Json to_json(const T& value) {
  return Codec<T>::write(value);
}

template <typename T>
requires(!std::same_as<T, Json> && !std::same_as<T, nlohmann::json>) std::string
    write_compact(const T& value) {
  return write_compact(to_json(value));
}

template <typename T>
requires(!std::same_as<T, Json> && !std::same_as<T, nlohmann::json>) std::string
    write_pretty(const T& value) {
  return write_pretty(to_json(value));
}

// ---- Records ----

enum class Presence {
  Required,   // must be present (and, in array form, have its position)
  Nullable,   // a std::optional member: absent or null reads as empty; written as null when empty
  Defaulted,  // absent keeps the value the record's default constructor gave it
};

template <typename T, typename M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename U>
inline constexpr bool is_optional_v<std::optional<U>> = true;

// A field under its JSON key; a std::optional member is nullable, any other member required.
template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, is_optional_v<M> ? Presence::Nullable : Presence::Required};
}

// A field that may be absent (or, in array form, left off the end) and then keeps its default.
template <typename T, typename M>
constexpr Field<T, M> field_with_default(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted};
}

template <typename T, typename... Ms>
struct RecordSpec {
  std::string_view name;  // as the texts name it: "struct {name}"
  std::tuple<Field<T, Ms>...> fields;
};

template <typename T, typename... Ms>
constexpr RecordSpec<T, Ms...> record(std::string_view name, Field<T, Ms>... fields) {
  return {name, std::tuple<Field<T, Ms>...>{fields...}};
}

// A type with `json_fields(std::type_identity<T>)` reachable by argument-dependent lookup.
template <typename T>
concept Record = requires {
  json_fields(std::type_identity<T>{});
};

// ---- Unit enums ----

template <typename E>
struct Variant {
  std::string_view name;
  E value;
};

// json_variants(std::type_identity<Source>) { return variants<Source>({{"mic", Source::Mic}, ...}); }
template <typename E, std::size_t N>
constexpr std::array<Variant<E>, N> variants(const Variant<E> (&list)[N]) {
  std::array<Variant<E>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = list[i];
  return out;
}

template <typename E>
concept Enumeration = std::is_enum_v<E> && requires {
  json_variants(std::type_identity<E>{});
};

// The variant named by `text`, or "unknown variant `text`, expected ...".
template <Enumeration E>
std::expected<E, Error> variant_from_text(std::string_view text,
                                          std::optional<Position> position = std::nullopt) {
  const auto list = json_variants(std::type_identity<E>{});
  for (const auto& variant : list) {
    if (variant.name == text) return variant.value;
  }
  std::array<std::string_view, std::tuple_size_v<decltype(list)>> names{};
  for (std::size_t i = 0; i < list.size(); ++i) names[i] = list[i].name;
  return std::unexpected(unknown_variant(text, names, position));
}

template <Enumeration E>
std::string_view variant_name(E value) {
  const auto list = json_variants(std::type_identity<E>{});
  for (const auto& variant : list) {
    if (variant.value == value) return variant.name;
  }
  return {};
}

// ---- Codec implementations ----

namespace detail {

template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
  }
}

template <typename Tuple, typename Fn>
bool for_each_field(const Tuple& fields, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)) && ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <typename T, typename M>
std::optional<Error> read_field(const Field<T, M>& field, const Value& value, T& out) {
  auto read = Codec<M>::read(value);
  if (!read) return std::move(read.error());
  out.*(field.member) = std::move(*read);
  return std::nullopt;
}

template <typename T, typename... Ms>
std::expected<T, Error> read_record(const RecordSpec<T, Ms...>& description, const Value& value) {
  constexpr std::size_t count = sizeof...(Ms);
  T out{};
  std::optional<Error> failure;

  if (value.kind == Kind::Object) {
    std::array<bool, count> seen{};
    for (const Member& member : value.members) {
      for_each_field(description.fields, [&](auto index, const auto& field) {
        if (field.key != member.key) return true;
        if (seen[index]) {
          failure = duplicate_field(field.key, member.key_end);
        } else {
          seen[index] = true;
          failure = read_field(field, member.value, out);
        }
        return false;
      });
      if (failure) return std::unexpected(std::move(*failure));
    }
    for_each_field(description.fields, [&](auto index, const auto& field) {
      if (seen[index]) return true;
      switch (field.presence) {
        case Presence::Required:
          failure = missing_field(field.key, value.end);
          return false;
        case Presence::Nullable:
          if constexpr (is_optional_v<typename std::remove_cvref_t<decltype(field)>::member_type>) {
            out.*(field.member) = std::nullopt;
          }
          return true;
        case Presence::Defaulted:
          return true;
      }
      return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  }

  if (value.kind == Kind::Array) {
    for_each_field(description.fields, [&](auto index, const auto& field) {
      if (index < value.items.size()) {
        failure = read_field(field, value.items[index], out);
        return !failure;
      }
      if (field.presence == Presence::Defaulted) return true;
      failure = invalid_length(
          index, "struct " + std::string(description.name) + " with " + std::to_string(count) + " elements",
          value.end);
      return false;
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (value.items.size() > count) {
      return std::unexpected(invalid_length(value.items.size(), "fewer elements in array", value.end));
    }
    return out;
  }

  return std::unexpected(invalid_type(value, "struct " + std::string(description.name)));
}

template <typename T, typename... Ms>
Json write_record(const RecordSpec<T, Ms...>& description, const T& value) {
  Json out = Json::object();
  for_each_field(description.fields, [&](auto, const auto& field) {
    out[std::string(field.key)] =
        Codec<typename std::remove_cvref_t<decltype(field)>::member_type>::write(value.*(field.member));
    return true;
  });
  return out;
}

std::expected<std::uint64_t, Error> read_unsigned(const Value& value, std::uint64_t max,
                                                  std::string_view expected);
std::expected<std::int64_t, Error> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                               std::string_view expected);
std::expected<double, Error> read_number(const Value& value, std::string_view expected);
Json to_ordered(const Value& value);

}  // namespace detail

template <>
struct Codec<bool> {
  static std::expected<bool, Error> read(const Value& value) {
    if (value.kind != Kind::Boolean) return std::unexpected(invalid_type(value, "a boolean"));
    return value.boolean;
  }
  static Json write(bool value) { return value; }
};

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static std::expected<T, Error> read(const Value& value) {
    auto read = detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<T>(*read);
  }
  static Json write(T value) { return static_cast<std::uint64_t>(value); }
};

template <std::signed_integral T>
struct Codec<T> {
  static std::expected<T, Error> read(const Value& value) {
    auto read = detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                    detail::integer_name<T>());
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<T>(*read);
  }
  static Json write(T value) { return static_cast<std::int64_t>(value); }
};

template <>
struct Codec<double> {
  static std::expected<double, Error> read(const Value& value) { return detail::read_number(value, "f64"); }
  static Json write(double value) { return value; }
};

template <>
struct Codec<float> {
  static std::expected<float, Error> read(const Value& value) {
    auto read = detail::read_number(value, "f32");
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<float>(*read);
  }
  static Json write(float value) { return widen_float(value); }
};

template <>
struct Codec<std::string> {
  static std::expected<std::string, Error> read(const Value& value) {
    if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
    return value.string;
  }
  static Json write(const std::string& value) { return value; }
};

template <typename U>
struct Codec<std::optional<U>> {
  static std::expected<std::optional<U>, Error> read(const Value& value) {
    if (value.kind == Kind::Null) return std::optional<U>{};
    auto inner = Codec<U>::read(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<U>{std::move(*inner)};
  }
  static Json write(const std::optional<U>& value) { return value ? Codec<U>::write(*value) : Json(nullptr); }
};

template <typename U>
struct Codec<std::vector<U>> {
  static std::expected<std::vector<U>, Error> read(const Value& value) {
    if (value.kind != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<U> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
      auto read = Codec<U>::read(item);
      if (!read) return std::unexpected(std::move(read.error()));
      out.push_back(std::move(*read));
    }
    return out;
  }
  static Json write(const std::vector<U>& value) {
    Json out = Json::array();
    for (const U& item : value) out.push_back(Codec<U>::write(item));
    return out;
  }
};

// Any JSON value, kept as it came (object keys in text order, a repeated key's last value).
template <>
struct Codec<Json> {
  static std::expected<Json, Error> read(const Value& value) { return detail::to_ordered(value); }
  static Json write(const Json& value) { return value; }
};

// Any JSON value with its object keys in ascending byte order.
template <>
struct Codec<nlohmann::json> {
  static std::expected<nlohmann::json, Error> read(const Value& value) {
    return nlohmann::json(detail::to_ordered(value));
  }
  static Json write(const nlohmann::json& value) { return Json(value); }
};

template <Record T>
struct Codec<T> {
  static std::expected<T, Error> read(const Value& value) {
    return detail::read_record(json_fields(std::type_identity<T>{}), value);
  }
  static Json write(const T& value) {
    return detail::write_record(json_fields(std::type_identity<T>{}), value);
  }
};

// A unit variant is read from its name as a string, or from an object whose only key is its name with
// null as the value; it is written as the name.
template <Enumeration E>
struct Codec<E> {
  static std::expected<E, Error> read(const Value& value) {
    if (value.kind == Kind::String) return variant_from_text<E>(value.string, value.end);
    if (value.kind != Kind::Object) return std::unexpected(invalid_type(value, "string or map"));
    if (value.members.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    const Member& only = value.members.front();
    auto variant = variant_from_text<E>(only.key, only.key_end);
    if (!variant) return variant;
    if (only.value.kind != Kind::Null) return std::unexpected(invalid_type(only.value, "unit"));
    return variant;
  }
  // A value missing from the variant list is a programming fault; it is written as null.
  static Json write(E value) {
    const std::string_view name = variant_name(value);
    return name.empty() ? Json(nullptr) : Json(std::string(name));
  }
};

}  // namespace quon_base::json
