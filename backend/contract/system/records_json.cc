// One table of fields per record and one generic writer and reader over them.
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "backend/contract/system/records.h"
#include "backend/contract/system/utf8.h"

namespace quil::system {
namespace {

using Json = nlohmann::ordered_json;

// Only the writer acts on this option; the reader takes it as an unnamed argument and ignores it.
// Leaving a key out loses nothing on a round trip, because decoding starts from a
// value-initialised record whose defaults are the same empty values.
enum Opt { kAlways = 0, kOmitEmpty = 1 };

// The general template is declared but never defined, so encoding or decoding a record without its
// own table fails to compile instead of writing nothing.
template <class T>
struct Fields;  // Visit(record, visitor) calls visitor(key, member, option) in key order.

// R is deduced as const for the writer and non-const for the reader, so one table serves both
// directions and the two cannot drift apart. The visitor is taken by non-const reference, so
// callers pass a named lambda. These keys are spelled in capitals, unlike the tables below, and
// the written text keeps that spelling.
template <>
struct Fields<Peer> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("UID", r.UID, kAlways);
    v("PID", r.PID, kAlways);
    v("Start", r.Start, kAlways);
    v("Pre", r.Pre, kAlways);
  }
};

template <>
struct Fields<Config> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("seconds", r.Seconds, kAlways);
    v("lowPowerFloor", r.LowPowerFloor, kAlways);
    v("endFloor", r.EndFloor, kAlways);
    v("apps", r.Apps, kAlways);
    v("hotspot", r.Hotspot, kAlways);
    v("ssid", r.SSID, kAlways);
  }
};

template <>
struct Fields<Power> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("sleepDisabled", r.SleepDisabled, kAlways);
    // An unset optional is still written, as null, so a consumer can tell "unknown" from false or
    // 0.
    v("lowPower", r.LowPower, kAlways);
    v("percent", r.Percent, kAlways);
    v("battery", r.Battery, kAlways);
    v("charging", r.Charging, kAlways);
    v("thermal", r.Thermal, kAlways);
    v("lidClosed", r.LidClosed, kAlways);
  }
};

template <>
struct Fields<Process> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("pid", r.PID, kAlways);
    v("parent", r.Parent, kAlways);
    v("uid", r.UID, kAlways);
    v("start", r.Start, kAlways);
    v("bundle", r.Bundle, kAlways);
    v("name", r.Name, kAlways);
    v("executable", r.Executable, kAlways);
    v("protected", r.Protected, kAlways);
    v("stopped", r.Stopped, kAlways);
    v("pauseApps", r.PauseApps, kOmitEmpty);
  }
};

template <>
struct Fields<AppRow> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("bundle", r.Bundle, kAlways);
    v("name", r.Name, kAlways);
    v("reason", r.Reason, kAlways);
    v("paused", r.Paused, kAlways);
  }
};

template <>
struct Fields<Lease> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("id", r.ID, kAlways);
    v("peer", r.Peer, kAlways);
    v("boot", r.Boot, kAlways);
    v("deadline", r.Deadline, kAlways);
    v("started", r.Started, kAlways);
    v("config", r.Config, kAlways);
    v("sleepClaim", r.SleepClaim, kAlways);
    v("sleepPending", r.SleepPending, kOmitEmpty);
    v("handoffPending", r.HandoffPending, kOmitEmpty);
    // Written even when handoffPending is false and its key is left out. kOmitEmpty would change
    // nothing here, since a nested record has no empty() and the writer then skips the emptiness
    // test.
    v("handoffPeer", r.HandoffPeer, kAlways);
    v("lowPowerClaim", r.LowPowerClaim, kAlways);
    v("lowPowerPending", r.LowPowerPending, kOmitEmpty);
    v("frozen", r.Frozen, kAlways);
    v("reason", r.Reason, kAlways);
  }
};

template <>
struct Fields<Snapshot> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("supported", r.Supported, kAlways);
    v("owned", r.Owned, kAlways);
    v("revision", r.Revision, kAlways);
    v("phase", r.Phase, kAlways);
    v("reason", r.Reason, kAlways);
    v("sessionId", r.SessionID, kAlways);
    v("deadline", r.Deadline, kAlways);
    v("remaining", r.Remaining, kAlways);
    v("sleepManaged", r.SleepManaged, kAlways);
    v("power", r.Power, kAlways);
    v("apps", r.Apps, kAlways);
    v("network", r.Network, kAlways);
  }
};

template <>
struct Fields<Request> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("method", r.Method, kAlways);
    v("sessionId", r.SessionID, kOmitEmpty);
    // A zero is dropped on writing and comes back as 0, so an absent key and an explicit 0 mean
    // the same to the reader.
    v("seconds", r.Seconds, kOmitEmpty);
    v("enabled", r.Enabled, kAlways);
    v("config", r.Config, kAlways);
    v("scope", r.Scope, kOmitEmpty);
    v("ssid", r.SSID, kOmitEmpty);
    v("password", r.Password, kOmitEmpty);
  }
};

template <>
struct Fields<Reply> {
  template <class R, class V>
  static void Visit(R& r, V& v) {
    v("status", r.Status, kAlways);
    v("error", r.Error, kAlways);
  }
};

// ---- writing ----

template <class T>
bool IsEmpty(const T& v) {
  // Each branch is chosen at compile time. bool is tested first because std::is_integral_v is true
  // for it as well.
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return v.empty();  // lists
  }
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  template <class T>
  void Value(const T& v) {
    // The bool branch has to come before the integral one, which would otherwise claim bool too
    // and miss the JSON literals true and false. Whatever is neither a number nor a string is
    // taken to be a record with a Fields table.
    if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
      // characters, so 24 bytes always suffice and the error code needs no check. std::to_chars
      // writes no terminating zero, hence the append up to res.ptr.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, res.ptr);
    } else if constexpr (std::is_same_v<T, std::string>) {
      AppendJSONString(out_, v);
    } else {
      Object(v);
    }
  }
  // This overload and the list overload below are more specialised than the general one, so they
  // are picked for optionals and vectors before the record branch could be.
  template <class T>
  void Value(const std::optional<T>& v) {
    if (v) {
      Value(*v);
    } else {
      out_ += "null";
    }
  }
  template <class T>
  void Value(const std::vector<T>& v) {
    // An empty list is written as [] and never as null.
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ',';
      Value(v[i]);
    }
    out_ += ']';
  }

  template <class R>
  void Object(const R& r) {
    out_ += '{';
    // Tracks whether a field has been written, not merely visited, so that omitted fields leave no
    // stray comma behind.
    bool first = true;
    auto field = [&](const char* key, const auto& member, Opt opt) {
      using M = std::decay_t<decltype(member)>;
      // The emptiness test is compiled only for scalars and for types with empty(). Nested records
      // and optionals skip it, as IsEmpty would not compile for them.
      if constexpr (!std::is_class_v<M> || requires { member.empty(); }) {
        if (opt == kOmitEmpty && IsEmpty(member)) return;
      }
      if (!first) out_ += ',';
      first = false;
      AppendJSONString(out_, key);
      out_ += ':';
      Value(member);
    };
    Fields<R>::Visit(r, field);
    out_ += '}';
  }

 private:
  // Refers to the caller's string, which must outlive the writer; output is appended to whatever
  // it already holds.
  std::string& out_;
};

template <class T>
std::string Encode(const T& v) {
  std::string out;
  Writer(out).Value(v);
  return out;
}

// ---- reading ----

class Reader {
 public:
  // Nested records are read through the same Reader, so the mode applies at every depth.
  explicit Reader(UnknownKeys mode) : mode_(mode) {}

  Error Value(const Json& j, bool& out) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return TypeError("bool", j);
    out = j.get<bool>();
    return {};
  }
  // bool is kept out of this overload, so true is not accepted as an integer, just as the overload
  // above does not accept 1 as a bool.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Error Value(const Json& j, T& out) {
    if (j.is_null()) return {};
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // those too, so this test must come first. For an int64_t field, 9223372036854775808 arrives
    // here, exceeds the maximum by one and is refused; read as int64_t it would have turned
    // negative.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return RangeError(j);
      out = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      int64_t s = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // The sign is checked before the cast below, because -1 cast to uint64_t becomes
        // 18446744073709551615 and would pass the upper bound of a 64-bit field.
        if (s < 0) return RangeError(j);
        if (static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return RangeError(j);
      } else {
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) {
          return RangeError(j);
        }
      }
      out = static_cast<T>(s);
      return {};
    }
    // Fractions, exponents and numbers too large for any integer arrive as floating point.
    return TypeError("integer", j);
  }
  Error Value(const Json& j, std::string& out) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError("string", j);
    out = j.get_ref<const std::string&>();
    return {};
  }
  template <class T>
  Error Value(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    // Decoding into a temporary leaves the optional as it was when the value has the wrong type or
    // range.
    T v{};
    QUIL_TRY(Value(j, v));
    out = std::move(v);
    return {};
  }
  template <class T>
  Error Value(const Json& j, std::vector<T>& out) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return TypeError("array", j);
    // The list is built aside and moved in only when every element has been read, so a bad element
    // leaves the old contents in place. A null element is not an error: it leaves the item at its
    // default, so ["a",null] yields "a" and an empty string.
    std::vector<T> items;
    items.reserve(j.size());
    for (const Json& e : j) {
      T item{};
      QUIL_TRY(Value(e, item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  // Strings, optionals and vectors are classes too, but their own overloads are better matches, so
  // only records arrive here.
  template <class R>
  requires std::is_class_v<R> Error Value(const Json& j, R& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError("object", j);
    // For each field the exact key wins; otherwise the last key equal to it but for letter case.
    Error err;
    // One flag per key of the object, by position. Every loop below walks the object in the same
    // order, which is what makes the index line up.
    std::vector<bool> used(j.size(), false);
    auto field = [&](const char* key, auto& member, Opt) {
      // The table cannot be left midway, so after the first failure the remaining fields are
      // skipped here. The error reported is therefore the first in table order, not in text order.
      if (err) return;
      const std::string folded = FoldJSONKey(key);
      const Json* match = nullptr;
      size_t index = 0, match_index = 0;
      // An exact match ends the search, while a folded match keeps looking and may be replaced.
      // {"seconds":9,"Seconds":5} gives 9 although the other key comes later;
      // {"SECONDS":5,"Seconds":9} also gives 9, as the last of two inexact keys.
      for (auto it = j.begin(); it != j.end(); ++it, ++index) {
        if (it.key() == key) {
          match = &it.value();
          match_index = index;
          break;
        }
        if (FoldJSONKey(it.key()) == folded) {
          match = &it.value();
          match_index = index;
        }
      }
      // An absent key is no error; the member keeps the value it had.
      if (match == nullptr) return;
      // Keys that differ only in letter case all belong to this field.
      index = 0;
      // Without this, the losing spelling would be refused as an unknown field in strict mode. Its
      // value is never read, so its type is not checked either.
      for (auto it = j.begin(); it != j.end(); ++it, ++index) {
        if (FoldJSONKey(it.key()) == folded) used[index] = true;
      }
      used[match_index] = true;
      err = Value(*match, member);
      // Each level adds its own key, so a bad element in the apps of a config is reported under
      // "config" and then "apps".
      if (err) err = Error::Wrap(std::string("field \"") + key + "\"", err);
    };
    Fields<R>::Visit(out, field);
    if (err) return err;
    // Runs after the fields, so a wrong type in a known field is reported ahead of an unknown key.
    // Nested records have already checked their own keys during their own Value call.
    if (mode_ == UnknownKeys::kRefuse) {
      size_t index = 0;
      for (auto it = j.begin(); it != j.end(); ++it, ++index) {
        if (!used[index]) return Error::New("unknown field \"" + it.key() + "\"");
      }
    }
    return {};
  }

 private:
  // The library names every kind of number "number", so 1.5 for an integer field reads "cannot
  // read number as integer".
  static Error TypeError(const char* want, const Json& j) {
    return Error::New(std::string("cannot read ") + j.type_name() + " as " + want);
  }
  static Error RangeError(const Json& j) {
    return Error::New("number " + j.dump() + " out of range");
  }

  UnknownKeys mode_;
};

// The nesting check must come before the parse, and the parse before the reader. If the reader
// fails, the partly filled record is dropped and only the error is returned.
template <class T>
Result<T> Decode(std::string_view text, UnknownKeys mode) {
  QUIL_TRY(CheckJSONNesting(text));
  // The parser accepts exactly one value with only white space around it; with exceptions off
  // it reports every failure as a discarded value.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("malformed JSON");
  T value{};
  QUIL_TRY(Reader(mode).Value(j, value));
  return value;
}

}  // namespace

// The reader folds both the table's key and the text's key and compares the results. Other
// non-ASCII bytes pass through unchanged, so they must match exactly.
std::string FoldJSONKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The byte must be unsigned: where char is signed, the comparisons with 0xC5 and 0xE2 below
    // would never hold.
    unsigned char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      out += 's';  // U+017F
      // Skips the second byte of the pair, so the bytes C5 BF followed by "tart" fold to "start".
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out += 'k';  // U+212A
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Scans in a flat loop with a counter, so the check itself uses no stack however deep the text is.
// It does not pair bracket kinds or judge syntax; text such as "[}" passes here and is left for
// the parser to refuse.
Error CheckJSONNesting(std::string_view text) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets inside strings are not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth 512 is accepted and the 513th open bracket is refused.
      if (++depth > kMaxJSONNesting) return Error::New("exceeded max depth");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard on depth keeps a stray closing bracket from wrapping the unsigned counter round
      // to a huge value.
      --depth;
    }
  }
  return {};
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // Most text needs no escape at all: copy each plain run in one piece.
  auto plain = [](unsigned char c) {
    // Must exclude every byte that is treated specially below, since a run accepted here is copied
    // without another look.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (plain(c)) {
      size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Stray bytes are written as U+FFFD, one byte at a time, so the text is always valid UTF-8.
    const Rune r = DecodeRune(s, i);
    const uint32_t cp = r.cp;
    const size_t len = r.len;
    if (!r.valid) {
      // These three bytes are U+FFFD in UTF-8. A sequence cut short after E2 80 yields two of
      // them, as each byte is judged again on its own.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Both separators are legal raw in JSON, but older JavaScript takes them as line ends inside
    // string literals.
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// These overloads are the only way in from outside, which keeps the templates and the JSON library
// out of the header. A new record needs a table above and a wrapper in each group here.
std::string EncodeJSON(const Peer& v) { return Encode(v); }
std::string EncodeJSON(const Config& v) { return Encode(v); }
std::string EncodeJSON(const Power& v) { return Encode(v); }
std::string EncodeJSON(const Process& v) { return Encode(v); }
std::string EncodeJSON(const AppRow& v) { return Encode(v); }
std::string EncodeJSON(const Lease& v) { return Encode(v); }
std::string EncodeJSON(const Snapshot& v) { return Encode(v); }
std::string EncodeJSON(const Request& v) { return Encode(v); }
std::string EncodeJSON(const Reply& v) { return Encode(v); }
// Takes the list path of the writer, so the top-level value is an array.
std::string EncodeJSON(const std::vector<Process>& v) { return Encode(v); }

Result<Peer> DecodePeer(std::string_view t, UnknownKeys m) { return Decode<Peer>(t, m); }
Result<Config> DecodeConfig(std::string_view t, UnknownKeys m) { return Decode<Config>(t, m); }
Result<Power> DecodePower(std::string_view t, UnknownKeys m) { return Decode<Power>(t, m); }
Result<Process> DecodeProcess(std::string_view t, UnknownKeys m) { return Decode<Process>(t, m); }
// Here a top-level null gives an empty list, and the unknown-key mode applies to each element.
Result<std::vector<Process>> DecodeProcesses(std::string_view t, UnknownKeys m) {
  return Decode<std::vector<Process>>(t, m);
}
Result<AppRow> DecodeAppRow(std::string_view t, UnknownKeys m) { return Decode<AppRow>(t, m); }
Result<Lease> DecodeLease(std::string_view t, UnknownKeys m) { return Decode<Lease>(t, m); }
Result<Snapshot> DecodeSnapshot(std::string_view t, UnknownKeys m) {
  return Decode<Snapshot>(t, m);
}
Result<Request> DecodeRequest(std::string_view t, UnknownKeys m) { return Decode<Request>(t, m); }
Result<Reply> DecodeReply(std::string_view t, UnknownKeys m) { return Decode<Reply>(t, m); }

}  // namespace quil::system
