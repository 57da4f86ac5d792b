#include "domain/models/auth.h"

#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "domain/models/json_reader.h"

namespace plimo::models {
namespace {

using nlohmann::json;

// Where a decoded value goes.
struct Target {
  enum Kind {
    Ignore,  // unknown member: the value is read and dropped
    Record,  // the AuthData itself
    String,
    Int,
    Bool,
    List,  // "orientation"
    Item,  // one element of "orientation"
    Raw,   // "hardware_accelerated": its text is kept for parseBoolOrInt
  };
  Kind kind = Ignore;
  void* field = nullptr;
  std::string_view path;  // for errors: "AuthData.width"
};

struct Member {
  std::string_view name;  // lower case
  Target::Kind kind;
  std::string_view path;
};

constexpr Member kAuthMembers[] = {
    {"username", Target::String, "AuthData.username"},
    {"password", Target::String, "AuthData.password"},
    {"width", Target::Int, "AuthData.width"},
    {"height", Target::Int, "AuthData.height"},
    {"depth", Target::Int, "AuthData.depth"},
    {"orientation", Target::List, "AuthData.orientation"},
    {"desktop", Target::String, "AuthData.desktop"},
    {"app", Target::String, "AuthData.app"},
    {"keep_alive", Target::Bool, "AuthData.keep_alive"},
    {"hardware_accelerated", Target::Raw, "AuthData.hardware_accelerated"},
};

constexpr Member kOrientationMembers[] = {
    {"x", Target::Int, "AuthData.orientation.x"},
    {"y", Target::Int, "AuthData.orientation.y"},
    {"width", Target::Int, "AuthData.orientation.width"},
    {"height", Target::Int, "AuthData.orientation.height"},
};

void* fieldOf(AuthData& d, size_t index) {
  switch (index) {
    case 0:
      return &d.Username;
    case 1:
      return &d.Password;
    case 2:
      return &d.Width;
    case 3:
      return &d.Height;
    case 4:
      return &d.Depth;
    case 5:
      return &d.Orientation;
    case 6:
      return &d.Desktop;
    case 7:
      return &d.App;
    case 8:
      return &d.KeepAlive;
    default:
      return nullptr;  // the raw text is kept by the decoder
  }
}

void* fieldOf(Orientation& o, size_t index) {
  switch (index) {
    case 0:
      return &o.X;
    case 1:
      return &o.Y;
    case 2:
      return &o.Width;
    default:
      return &o.Height;
  }
}

// Compares a member name with a lower-case field name ignoring case: ASCII letters, plus the
// two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN onto k, LONG S onto s).
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The member an object key names: an exact match first, else one that differs only in case.
std::optional<size_t> findMember(std::span<const Member> members, std::string_view key) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == key) return i;
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (foldEqual(key, members[i].name)) return i;
  }
  return std::nullopt;
}

std::string_view typeName(Target::Kind kind) {
  switch (kind) {
    case Target::String:
      return "string";
    case Target::Int:
      return "int64";
    case Target::Bool:
      return "bool";
    case Target::List:
      return "[]Orientation";
    case Target::Item:
      return "Orientation";
    default:
      return "AuthData";
  }
}

// Decodes the library's events straight into an AuthData. A value of the wrong type is noted
// (the first one wins) and reading goes on, so that a syntax error later on still comes first.
class Decoder {
 public:
  Decoder(std::string_view text, const ViewBuf& buf, AuthData& data)
      : text_(text), buf_(buf), data_(data) {}

  const Error& TypeError() const { return typeError_; }
  const Error& SyntaxError() const { return syntaxError_; }
  /// The raw text of "hardware_accelerated", when it was given.
  const std::optional<std::string>& HardwareRaw() const { return hardwareRaw_; }

  bool null() {
    Target t = current();
    if (t.kind == Target::Raw) keepRaw(valueStart_ + 4);
    // A null element still makes an element, with every field zero.
    if (t.kind == Target::Item) list()->emplace_back();
    return true;
  }

  bool boolean(bool v) {
    Target t = current();
    if (t.kind == Target::Bool) {
      *static_cast<bool*>(t.field) = v;
    } else if (t.kind == Target::Raw) {
      keepRaw(valueStart_ + (v ? 4 : 5));
    } else {
      mismatch(t, "bool");
    }
    return true;
  }

  bool number_integer(json::number_integer_t v) { return number(v); }

  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return number({});
    return number(static_cast<int64_t>(v));
  }

  bool number_float(json::number_float_t, const std::string&) { return number({}); }

  bool string(std::string& v) {
    Target t = current();
    if (t.kind == Target::String) {
      *static_cast<std::string*>(t.field) = std::move(v);
    } else if (t.kind == Target::Raw) {
      keepRaw(buf_.Pos());
    } else {
      mismatch(t, "string");
    }
    return true;
  }

  bool binary(json::binary_t&) { return true; }  // not produced by the JSON reader

  bool start_object(size_t) {
    Target t = current();
    if (t.kind == Target::Record) {
      frames_.push_back({.kind = Frame::Object, .members = kAuthMembers});
    } else if (t.kind == Target::Item) {
      Orientation& o = list()->emplace_back();
      frames_.push_back({.kind = Frame::Object, .members = kOrientationMembers, .item = &o});
    } else {
      startSkip(t, "object");
    }
    return true;
  }

  bool start_array(size_t) {
    Target t = current();
    if (t.kind == Target::List) {
      auto* list = static_cast<std::vector<Orientation>*>(t.field);
      list->clear();
      frames_.push_back({.kind = Frame::Array, .list = list});
    } else {
      startSkip(t, "array");
    }
    return true;
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(std::string& name) {
    Frame& f = frames_.back();
    if (f.kind != Frame::Object) return true;
    f.pending = Target{};
    // The value starts after the colon; the reader is just past the key's closing quote.
    size_t at = SkipSpace(text_, buf_.Pos());
    if (at < text_.size() && text_[at] == ':') ++at;
    valueStart_ = SkipSpace(text_, at);
    std::optional<size_t> i = findMember(f.members, name);
    if (!i) return true;
    const Member& m = f.members[*i];
    void* field = f.item ? fieldOf(*f.item, *i) : fieldOf(data_, *i);
    f.pending = Target{.kind = m.kind, .field = field, .path = m.path};
    return true;
  }

  bool parse_error(size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) {
    syntaxError_ = JSONSyntaxError(text_, position, lastToken, ex, "unexpected end of JSON input");
    return false;
  }

 private:
  struct Frame {
    enum Kind { Object, Array, Skip } kind = Skip;
    std::span<const Member> members;           // Object
    Orientation* item = nullptr;               // Object inside "orientation"
    std::vector<Orientation>* list = nullptr;  // Array of "orientation"
    Target pending;                            // Object: where the next value goes
    bool keepsRaw = false;                     // Skip: this is "hardware_accelerated"
    size_t start = 0;                          // Skip with keepsRaw: where it began
  };

  Target current() const {
    if (frames_.empty()) return Target{.kind = Target::Record};
    const Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Object:
        return f.pending;
      case Frame::Array:
        return Target{.kind = Target::Item, .path = "AuthData.orientation"};
      case Frame::Skip:
        break;
    }
    return Target{};
  }

  std::vector<Orientation>* list() { return frames_.back().list; }

  bool number(std::optional<int64_t> v) {
    Target t = current();
    const size_t end = NumberEnd(text_, valueStart_);
    if (t.kind == Target::Int && v) {
      *static_cast<int64_t*>(t.field) = *v;
    } else if (t.kind == Target::Int) {
      // Fractions, exponents and numbers beyond int64 name themselves, as their field is no secret.
      mismatch(t, fmt::format("number {}", text_.substr(valueStart_, end - valueStart_)));
    } else if (t.kind == Target::Raw) {
      keepRaw(end);
    } else {
      mismatch(t, "number");
    }
    return true;
  }

  void startSkip(const Target& t, std::string_view what) {
    Frame f{.kind = Frame::Skip};
    if (t.kind == Target::Raw) {
      f.keepsRaw = true;
      f.start = valueStart_;
    } else {
      mismatch(t, what);
    }
    frames_.push_back(f);
  }

  bool end() {
    Frame f = frames_.back();
    frames_.pop_back();
    if (f.keepsRaw) hardwareRaw_ = std::string(text_.substr(f.start, buf_.Pos() - f.start));
    return true;
  }

  void keepRaw(size_t end) {
    hardwareRaw_ = std::string(text_.substr(valueStart_, end - valueStart_));
  }

  // Notes a value of the wrong JSON type. The value itself is never part of the text.
  void mismatch(const Target& t, std::string_view what) {
    if (t.kind == Target::Ignore || typeError_) return;
    if (t.kind == Target::Record) {
      typeError_ = Errorf("json: cannot unmarshal {} into value of type AuthData", what);
      return;
    }
    typeError_ = Errorf("json: cannot unmarshal {} into field {} of type {}", what, t.path,
                        typeName(t.kind));
  }

  std::string_view text_;
  const ViewBuf& buf_;
  AuthData& data_;
  std::vector<Frame> frames_;
  size_t valueStart_ = 0;  // where the value of the last key begins
  std::optional<std::string> hardwareRaw_;
  Error typeError_;
  Error syntaxError_;
};

}  // namespace

Error UnmarshalJSON(std::string_view raw, AuthData& data) {
  ViewBuf buf(raw);
  std::istream in(&buf);
  Decoder decoder(raw, buf, data);
  if (!json::sax_parse(in, &decoder, json::input_format_t::json, /*strict=*/true)) {
    return decoder.SyntaxError();
  }
  if (decoder.TypeError()) return decoder.TypeError();
  if (!decoder.HardwareRaw()) {
    data.HardwareAccelerated = false;
    return {};
  }
  std::expected<bool, Error> accelerated = parseBoolOrInt(*decoder.HardwareRaw());
  if (!accelerated) {
    return Wrapf(accelerated.error(), "hardware_accelerated: {}", accelerated.error());
  }
  data.HardwareAccelerated = *accelerated;
  return {};
}

std::expected<bool, Error> parseBoolOrInt(std::string_view raw) {
  const json value = json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  std::optional<int64_t> number;
  switch (value.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      number = value.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        number = value.get<int64_t>();
      }
      break;
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s == "true" || s == "1") return true;
      if (s == "false" || s == "0") return false;
      return std::unexpected(Errorf("string value must be 0, 1, true or fales, got {}", s));
    }
    default:
      break;
  }
  if (number) {
    if (*number == 0) return false;
    if (*number == 1) return true;
    return std::unexpected(Errorf("int value must be 0 or 1, got {}", *number));
  }
  return std::unexpected(Errorf("не bool и не int: {}", raw));
}

nlohmann::ordered_json WithoutPassword(const AuthData& data) {
  // No monitors is an empty list, never null, for readers that expect a list.
  nlohmann::ordered_json monitors = nlohmann::ordered_json::array();
  for (const Orientation& o : data.Orientation) {
    monitors.push_back(
        nlohmann::ordered_json{{"x", o.X}, {"y", o.Y}, {"width", o.Width}, {"height", o.Height}});
  }
  return nlohmann::ordered_json{
      {"username", data.Username},
      {"width", data.Width},
      {"height", data.Height},
      {"depth", data.Depth},
      {"orientation", std::move(monitors)},
      {"desktop", data.Desktop},
      {"app", data.App},
      {"keep_alive", data.KeepAlive},
      {"hardware_accelerated", data.HardwareAccelerated},
  };
}

}  // namespace plimo::models
