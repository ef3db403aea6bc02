/*
 * Reads JSON text into one of two forms, converts between them and writes JSON out. parse builds a
 * Value tree that remembers where each value and key ended in the text, so that the readers and
 * error makers further down can point there. read_document builds a plain Json and reports
 * repeated keys and too deep nesting beside it instead of failing. Both let nlohmann's parser send
 * events to a builder that keeps a stack of open containers. from_json and to_ordered lead from
 * one form to the other.
 */
#include "quon_base/json.h"

#include "quon_base/text.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

namespace quon_base::json {

Error::Error(ErrorKind kind, std::string message, std::optional<Position> position)
    : kind_(kind), message_(std::move(message)), position_(position) {}

std::string Error::text_with_position() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

// Answers the first member of that name, or null. The tree keeps repeated keys as separate
// members, so later ones are not seen through this lookup.
const Value* Value::find(std::string_view key) const {
  for (const Member& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

namespace {

// Counts the bytes the parser has taken so far, with the line and column of the last one. The parser
// reads one byte past the end of a number; `before` lets the number's own end be recovered.
struct Tracker {
  std::size_t offset = 0;
  // Column 0 means that no byte of the line has been taken yet; the first byte is column 1.
  Position at{1, 0};
  Position before{1, 0};

  void advance(char c) {
    before = at;
    ++offset;
    // The newline itself counts as column 0 of the line it opens. Columns count bytes, so a
    // character of two UTF-8 bytes moves the column by two.
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
};

// A byte iterator that reports every byte the parser takes to a Tracker.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser copies its iterators, and all copies report to the same Tracker. The counts hold
  // only because the text is walked through once.
  TrackingIterator(const char* at, Tracker* tracker) : at_(at), tracker_(tracker) {}
  const char& operator*() const { return *at_; }
  TrackingIterator& operator++() {
    tracker_->advance(*at_);
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator copy = *this;
    ++*this;
    return copy;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  Tracker* tracker_;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

Position position_of(std::string_view text, std::size_t offset) {
  Position position{1, 0};
  for (std::size_t i = 0; i <= offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
  }
  return position;
}

// The parser's own description of a syntax error, without its prefix and position and without the
// bytes it last read (which could be part of a secret).
std::string syntax_message(const std::string& what) {
  std::string message = what;
  // The parser's text starts with its exception name and position, which end at the first ": ".
  if (const auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
  if (const auto read = message.find("; last read: "); read != std::string::npos) {
    // Searched from the end, because the quoted bytes may contain the same words; the last match
    // is the parser's own.
    const auto expected = message.rfind("'; expected ");
    std::string tail = expected != std::string::npos && expected > read ? message.substr(expected + 1) : "";
    message.erase(read);
    // So "invalid literal; last read: 'ab'; expected ']'" becomes "invalid literal; expected ']'".
    // Without an expected part, everything from "; last read" on is gone.
    message += tail;
  }
  return message;
}

// Builds the Value tree for parse. `text` and `tracker` must belong to the iterators the parser
// reads from, since the end of a number is found by looking into the text at the tracker's offset.
// A handler that answers false stops the parser.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, Tracker& tracker) : text_(text), tracker_(tracker) {}

  // Literals and strings end with the last byte taken, so the tracker's position is their end;
  // only numbers need correcting.
  bool null() override { return add_scalar(Value{}, tracker_.at); }
  bool boolean(bool b) override {
    Value value;
    value.kind = Kind::Boolean;
    value.boolean = b;
    return add_scalar(std::move(value), tracker_.at);
  }
  bool number_integer(number_integer_t n) override {
    Value value;
    if (n == 0) {
      value.kind = Kind::Float;  // "-0": negative as written, so no unsigned field may take it
      value.float_number = -0.0;
    } else {
      // The parser sends only numbers written with a minus here, so Signed is always negative.
      // read_unsigned relies on that.
      value.kind = Kind::Signed;
      value.signed_number = n;
    }
    return add_number(std::move(value));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value value;
    value.kind = Kind::Unsigned;
    value.unsigned_number = n;
    return add_number(std::move(value));
  }
  bool number_float(number_float_t n, const string_t&) override {
    Value value;
    value.kind = Kind::Float;
    value.float_number = n;
    return add_number(std::move(value));
  }
  bool string(string_t& s) override {
    Value value;
    value.kind = Kind::String;
    value.string = std::move(s);
    return add_scalar(std::move(value), tracker_.at);
  }
  bool binary(binary_t&) override { return false; }  // never produced by JSON text

  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& k) override {
    // The key waits here until its value arrives. A container takes it over as soon as it opens,
    // so the keys inside it can use the same field.
    pending_key_ = std::move(k);
    pending_key_end_ = tracker_.at;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = Error(ErrorKind::Syntax, syntax_message(ex.what()), tracker_.at);
    return false;
  }

  Value& root() { return root_; }
  std::size_t root_end_offset() const { return root_end_offset_; }
  std::optional<Error>& error() { return error_; }

 private:
  // The parser reads one byte past a number unless the text ends there; which one it was follows from
  // the number's own grammar.
  bool add_number(Value value) {
    // In "[12]" the number is reported after the ']' was read: offset 4, number end 3, overshoot
    // 1, so its end is `before`, column 3. For the text "12" both are 2 and `at` is already right.
    const std::size_t overshoot = tracker_.offset - number_end(tracker_.offset);
    return add_scalar(std::move(value), overshoot == 0 ? tracker_.at : tracker_.before, overshoot);
  }

  // The offset just past the number whose last byte, or the byte after it, is at `delivered` - 1.
  std::size_t number_end(std::size_t delivered) const {
    const auto is_number_byte = [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    // No byte that may stand before a number ('[', ',', ':', white space) is a number byte.
    std::size_t start = delivered;
    while (start > 0 && is_number_byte(text_[start - 1])) --start;
    if (start == delivered) --start;  // the byte read past the number ended it and is not a number byte
    while (start > 0 && is_number_byte(text_[start - 1])) --start;
    const auto digits = [&](std::size_t i) {
      while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
      return i;
    };
    // The grammar is followed forward because the extra byte may itself look like part of a
    // number. In "1-" the scan back passes over the '-' too, and only this walk shows that the
    // number ends at offset 1.
    std::size_t i = start;
    if (text_[i] == '-') ++i;
    // A leading zero is the whole integer part: in "01" the number ends after the 0, and parse
    // reports the 1 as trailing.
    i = text_[i] == '0' ? i + 1 : digits(i);
    if (i < text_.size() && text_[i] == '.') i = digits(i + 1);
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      i = digits(i);
    }
    return i;
  }

  bool add_scalar(Value value, Position end, std::size_t overshoot = 0) {
    value.end = end;
    Value& placed = place(std::move(value));
    (void)placed;
    // Only a root value sets this. The overshoot is taken off so that parse looks again at the
    // byte after a root number: in "1x" the offset is 2, the root ends at 1 and the 'x' is
    // refused.
    if (stack_.empty()) root_end_offset_ = tracker_.offset - overshoot;
    return true;
  }

  // Moves the value to the root, to the end of the open array, or into the open object under the
  // pending key, and answers where it now stands. Repeated keys each add a member, in the order of
  // the text.
  Value& place(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(value));
      return parent.items.back();
    }
    parent.members.push_back(Member{std::move(pending_key_), pending_key_end_, std::move(value)});
    return parent.members.back().value;
  }

  bool open(Kind kind) {
    // Allows kMaxDepth open containers and refuses the next one. This also bounds the recursion of
    // to_ordered over a parsed tree.
    if (stack_.size() >= kMaxDepth) {
      error_ = Error(ErrorKind::Syntax, "recursion limit exceeded", tracker_.at);
      return false;
    }
    Value value;
    value.kind = kind;
    // The container is placed empty and filled through this pointer by the events that follow.
    stack_.push_back(&place(std::move(value)));
    return true;
  }

  bool close() {
    // The end is known only now, at the closing bracket.
    stack_.back()->end = tracker_.at;
    stack_.pop_back();
    if (stack_.empty()) root_end_offset_ = tracker_.offset;
    return true;
  }

  std::string_view text_;
  Tracker& tracker_;
  Value root_;
  std::vector<Value*> stack_;  // open containers; a parent never grows while its child is open
  std::string pending_key_;
  Position pending_key_end_;
  std::size_t root_end_offset_ = 0;
  std::optional<Error> error_;
};

// The members of one object under construction with their places, so that a member is added or replaced
// in constant time (the object's own lookup walks every member).
class MemberIndex {
 public:
  // Where `key`'s value goes: a new member at the end, or the place of the first member of that name
  // (`repeated` then tells so).
  Json& slot(Json::object_t& members, const std::string& key, bool* repeated = nullptr) {
    // Stores the index the member is about to get, and only if the key is new. Indices stay right
    // when the vector moves its members, but they need every member to be added through this
    // index, starting from an empty object.
    const auto [found, fresh] = places_.try_emplace(key, members.size());
    if (repeated != nullptr) *repeated = !fresh;
    if (fresh) {
      // The null is a placeholder for the caller to assign. The reference holds until the next new
      // key, which may move the members.
      members.emplace_back(key, nullptr);
      return members.back().second;
    }
    return (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
  }

 private:
  std::unordered_map<std::string, std::size_t> places_;
};

// Builds a `Json` from the parser's events with an explicit stack of open containers.
class DocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Json()); }
  bool boolean(bool b) override { return add(Json(b)); }
  // "-0" is kept as the negative float it is written as, as the tree reader keeps it.
  bool number_integer(number_integer_t n) override { return add(n == 0 ? Json(-0.0) : Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return add(Json(n)); }
  bool number_float(number_float_t n, const string_t&) override { return add(Json(n)); }
  bool string(string_t& s) override { return add(Json(std::move(s))); }
  bool binary(binary_t&) override { return false; }  // never produced by JSON text

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // Keys inside a skipped container belong to nothing on the stack and are dropped.
    if (skipped_ == 0) open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // No tracker follows this parse, so the error is text alone and read_document gives it no
    // position.
    error_ = syntax_message(ex.what());
    return false;
  }

  // Moves the results out, so it is good for one call after a successful parse.
  Document take() { return Document{std::move(root_), std::move(too_deep_), std::move(repeated_)}; }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* value;
    MemberIndex members;  // objects only
    std::string key;      // objects only: the key of the member being read
  };

  bool add(Json value) {
    if (skipped_ == 0) place(std::move(value));
    return true;
  }

  // `value` at the root, as the next item of the open array or under the open object's current key. A
  // parent never grows while a child is open, so the pointers on the stack stay valid.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    bool repeated = false;
    Json& slot = parent.members.slot(parent.value->get_ref<Json::object_t&>(), parent.key, &repeated);
    // Only the first repeat in the text is noted, as a path: {"a":{"b":1,"b":2}} gives "a", "b".
    if (repeated && !repeated_) {
      repeated_ = keys_on_the_way();
      repeated_->push_back(parent.key);
    }
    // The later value wins but keeps the first one's place: {"a":1,"b":2,"a":3} reads as a = 3, b
    // = 2.
    slot = std::move(value);
    return &slot;
  }

  // The keys of the open objects that lead to the innermost open container, outermost first.
  std::vector<std::string> keys_on_the_way() const {
    std::vector<std::string> path;
    // Stops before the innermost container, whose own key the caller adds. Arrays have no key and
    // leave no trace in the path.
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      if (open_[i].value->is_object()) path.push_back(open_[i].key);
    }
    return path;
  }

  bool open(Json empty) {
    // From kMaxDepth on nothing more is built. The first container too deep leaves null in its
    // place and its path in too_deep_, and the parser reads on through the rest.
    if (skipped_ > 0 || open_.size() >= kMaxDepth) {
      if (skipped_ == 0 && !too_deep_) {
        std::vector<std::string> path;
        // Runs over all open containers, the innermost included, since its current key is the one
        // whose value lies too deep.
        for (const Open& container : open_) {
          if (container.value->is_object()) path.push_back(container.key);
        }
        too_deep_ = std::move(path);
        place(Json());
      }
      // Counts each start inside the skipped part as well, so that close can match every end to
      // its start and knows when building resumes.
      ++skipped_;
      return true;
    }
    // Placed before the push, because place adds to whichever container is on top of the stack.
    Json* placed = place(std::move(empty));
    open_.push_back(Open{placed, {}, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  Json root_;
  std::vector<Open> open_;
  std::size_t skipped_ = 0;  // containers open inside the first one nested too deep
  std::optional<std::vector<std::string>> too_deep_;
  std::optional<std::vector<std::string>> repeated_;
  std::string error_;
};

// Shortest text that reads back as `value`, in the plain form where the number is of everyday size
// ("1.0", "0.5", "1e20", "1.5e-7").
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same number. The
  // digits and the exponent are then taken apart and laid out anew.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars does not accept a leading '+'.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // 1500 arrives as "1.5e+03": digits "15", point 4, so two zeros and ".0" follow and give
  // "1500.0". The limit lets 1e15 through as a plain number, while 1e16 has point 17 and keeps its
  // exponent.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // 12.5 arrives as "1.25e+01": point 2 splits "125" into "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.05 arrives as "5e-02": point -1 puts one zero between "0." and the 5. The smallest power
    // of ten written this way is 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // This is the exponent again, now without '+' or leading zeros: "1e+20" comes out as "1e20".
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_space(text[first])) ++first;
  if (first == text.size()) {
    return std::unexpected(
        Error(ErrorKind::Syntax, "EOF while parsing a value", position_of(text, text.size() - 1)));
  }
  // nlohmann skips a byte order mark at the start of its input, so without this check such text
  // would be accepted.
  if (text.substr(first).starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error(ErrorKind::Syntax, "expected value", position_of(text, first)));
  }

  Tracker tracker;
  TreeBuilder builder(text, tracker);
  // The iterators carry the end, so the text need not end in a zero.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
  const bool parsed = nlohmann::json::sax_parse(TrackingIterator(text.data(), &tracker),
                                                TrackingIterator(text.data() + text.size(), &tracker),
                                                &builder, nlohmann::json::input_format_t::json,
                                                /*strict=*/false);
  if (!parsed) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    // Reached when the parse stopped without a handler leaving its reason.
    return std::unexpected(Error(ErrorKind::Syntax, "invalid JSON", tracker.at));
  }

  // The parser stops after the first value; anything but white space after it is refused here.
  for (std::size_t i = builder.root_end_offset(); i < text.size(); ++i) {
    if (!is_space(text[i])) {
      return std::unexpected(Error(ErrorKind::Syntax, "trailing characters", position_of(text, i)));
    }
  }
  return std::move(builder.root());
}

// More lenient than parse: nesting past kMaxDepth and repeated keys are reported in the Document
// and are no errors. Trailing bytes are refused by the parser itself, in strict mode.
std::expected<Document, Error> read_document(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_space(text[first])) ++first;
  if (text.substr(first).starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error(ErrorKind::Syntax, "expected value"));
  }
  DocumentBuilder builder;
  // The parser keeps its own state on the heap, so any nesting is read through without recursion.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/true)) {
    return std::unexpected(
        Error(ErrorKind::Syntax, builder.error().empty() ? std::string("invalid JSON") : builder.error()));
  }
  return builder.take();
}

namespace {

std::expected<Value, Error> from_json_at(const Json& in, std::size_t depth) {
  // The root has depth 0, so a scalar inside kMaxDepth nested containers still passes.
  if (depth > kMaxDepth) return std::unexpected(Error(ErrorKind::Data, "recursion limit exceeded"));
  Value value;
  switch (in.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      value.kind = Kind::Null;
      break;
    case Json::value_t::boolean:
      value.kind = Kind::Boolean;
      value.boolean = in.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      value.kind = Kind::Unsigned;
      value.unsigned_number = in.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      const auto number = in.get<std::int64_t>();
      // Json can hold a non-negative number in its signed type. Storing it as Unsigned keeps
      // Signed for negative numbers only, as in a parsed tree.
      if (number >= 0) {
        value.kind = Kind::Unsigned;
        value.unsigned_number = static_cast<std::uint64_t>(number);
      } else {
        value.kind = Kind::Signed;
        value.signed_number = number;
      }
      break;
    }
    case Json::value_t::number_float:
      value.kind = Kind::Float;
      value.float_number = in.get<double>();
      break;
    case Json::value_t::string:
      value.kind = Kind::String;
      value.string = in.get_ref<const std::string&>();
      break;
    case Json::value_t::binary:
      // JSON has no binary type, so the bytes become an array of numbers.
      value.kind = Kind::Array;
      for (const std::uint8_t byte : in.get_binary()) {
        Value item;
        item.kind = Kind::Unsigned;
        item.unsigned_number = byte;
        value.items.push_back(std::move(item));
      }
      break;
    case Json::value_t::array:
      value.kind = Kind::Array;
      value.items.reserve(in.size());
      for (const Json& item : in) {
        auto converted = from_json_at(item, depth + 1);
        if (!converted) return converted;
        value.items.push_back(std::move(*converted));
      }
      break;
    case Json::value_t::object:
      value.kind = Kind::Object;
      value.members.reserve(in.size());
      for (const auto& [key, item] : in.items()) {
        auto converted = from_json_at(item, depth + 1);
        // The first failure inside ends the whole conversion; no partial value is answered.
        if (!converted) return converted;
        value.members.push_back(Member{key, {}, std::move(*converted)});
      }
      break;
  }
  return value;
}

}  // namespace

std::expected<Value, Error> from_json(const Json& value) {
  return from_json_at(value, 0);
}

std::string write_compact(const Json& value) {
  // With `replace`, invalid UTF-8 in a string is written as the replacement character instead of
  // making dump throw. The indent of -1 puts everything on one line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Keys come out sorted here, because nlohmann::json keeps its members in a std::map.
std::string write_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Goes through the shortest decimal text of the float, so 0.1f becomes the double 0.1, where a
// plain cast would give 0.10000000149011612.
double widen_float(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double widened = 0;
  std::from_chars(buffer, written.ptr, widened);
  return widened;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_number);
    case Kind::Signed:
      return fmt::format("integer `{}`", value.signed_number);
    case Kind::Float:
      // format_float keeps the ".0" of whole numbers, so the text still shows why 1.0 was not
      // taken as an integer.
      return fmt::format("floating point `{}`", format_float(value.float_number));
    case Kind::String:
      return "string " + quon_base::debug_quoted(value.string);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "unknown";
}

static std::optional<Position> known(Position position) {
  if (position.line == 0) return std::nullopt;
  return position;
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error(ErrorKind::Data, fmt::format("invalid type: {}, expected {}", describe(found), expected),
               known(found.end));
}

// For a value of a fitting kind but outside the allowed range, such as -5 for an unsigned field;
// invalid_type is for the wrong kind.
Error invalid_value(const Value& found, std::string_view expected) {
  return Error(ErrorKind::Data, fmt::format("invalid value: {}, expected {}", describe(found), expected),
               known(found.end));
}

Error invalid_length(std::size_t length, std::string_view expected, Position position) {
  return Error(ErrorKind::Data, fmt::format("invalid length {}, expected {}", length, expected),
               known(position));
}

Error missing_field(std::string_view key, Position position) {
  return Error(ErrorKind::Data, fmt::format("missing field `{}`", key), known(position));
}

Error duplicate_field(std::string_view key, Position position) {
  return Error(ErrorKind::Data, fmt::format("duplicate field `{}`", key), known(position));
}

Error unknown_variant(std::string_view text, std::span<const std::string_view> names,
                      std::optional<Position> position) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    // Three names read "expected one of `a`, `b`, `c`".
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  if (position) position = known(*position);
  return Error(ErrorKind::Data, fmt::format("unknown variant `{}`, {}", text, expected), position);
}

namespace detail {

std::expected<std::uint64_t, Error> read_unsigned(const Value& value, std::uint64_t max,
                                                  std::string_view expected) {
  switch (value.kind) {
    case Kind::Unsigned:
      if (value.unsigned_number > max) return std::unexpected(invalid_value(value, expected));
      return value.unsigned_number;
    case Kind::Signed:  // always negative
      return std::unexpected(invalid_value(value, expected));
    default:
      // Floats land here even when whole, so 1.0 is refused, and so is "-0", which both builders
      // keep as a float.
      return std::unexpected(invalid_type(value, expected));
  }
}

std::expected<std::int64_t, Error> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
  switch (value.kind) {
    case Kind::Unsigned:
      // `max` must not be negative, as the cast would turn it into a huge limit. `min` is not
      // checked on this branch, so the allowed range has to start at 0 or below.
      if (value.unsigned_number > static_cast<std::uint64_t>(max)) {
        return std::unexpected(invalid_value(value, expected));
      }
      return static_cast<std::int64_t>(value.unsigned_number);
    case Kind::Signed:
      if (value.signed_number < min || value.signed_number > max) {
        return std::unexpected(invalid_value(value, expected));
      }
      return value.signed_number;
    default:
      return std::unexpected(invalid_type(value, expected));
  }
}

std::expected<double, Error> read_number(const Value& value, std::string_view expected) {
  switch (value.kind) {
    case Kind::Unsigned:
      // Integers beyond 2^53 may be rounded to a neighbouring double.
      return static_cast<double>(value.unsigned_number);
    case Kind::Signed:
      return static_cast<double>(value.signed_number);
    case Kind::Float:
      return value.float_number;
    default:
      return std::unexpected(invalid_type(value, expected));
  }
}

Json to_ordered(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return value.boolean;
    case Kind::Unsigned:
      return value.unsigned_number;
    case Kind::Signed:
      return value.signed_number;
    case Kind::Float:
      return value.float_number;
    case Kind::String:
      return value.string;
    case Kind::Array: {
      Json out = Json::array();
      for (const Value& item : value.items) out.push_back(to_ordered(item));
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      members.reserve(value.members.size());
      MemberIndex index;
      // A repeated key replaces the value in the first member's place, the same outcome as in
      // DocumentBuilder.
      for (const Member& member : value.members) index.slot(members, member.key) = to_ordered(member.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace detail

}  // namespace quon_base::json
