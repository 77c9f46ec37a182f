#include "trace.h"

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "lines.h"
#include "platform.h"

namespace sandbox {

namespace {

// A JSON string of `text`. A byte that is not part of valid UTF-8 becomes
// the lone surrogate U+DC80 + (byte - 0x80), as "\udcff" for 0xff, the way
// Python's surrogateescape reads it, so that every line stays valid UTF-8 and
// a reader can recover the exact bytes.
std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8Length(text, i);
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\udc%02x", c);
      out += buf;
    } else if (n > 1) {
      out.append(text, i, n);
      i += n - 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

struct ArgText {
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(int v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(const std::string& v) const { return jsonText(v); }
  std::string operator()(float v) const {
    char value[64], bits[16];
    std::snprintf(value, sizeof value, "%.9g", static_cast<double>(v));
    std::snprintf(bits, sizeof bits, "0x%08x", static_cast<unsigned>(std::bit_cast<std::uint32_t>(v)));
    // JSON has no inf or nan: those go as texts.
    const std::string shown = std::strpbrk(value, "in") ? jsonText(value) : std::string(value);
    return "{\"float\":" + shown + ",\"bits\":\"" + bits + "\"}";
  }
};

}  // namespace

std::string traceLine(const World& world, const Call& call, const TraceMark& mark) {
  std::string line =
      "{\"t\":" + number(world.now()) + ",\"via\":" + jsonText(call.via) + ",\"op\":" + jsonText(call.op);
  if (call.address != 0) {
    std::string on;
    if (auto who = world.describe(call.address)) {
      on = *who;
    } else {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(call.address));
      on = hex;
    }
    line += ",\"on\":" + jsonText(on);
  }
  line += ",\"args\":[";
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (i) line += ',';
    line += std::visit(ArgText{}, call.args[i]);
  }
  // After the fields a reader of older traces knows, in their order.
  line += "],\"line\":" + jsonText(std::string(mark.line));
  if (mark.draw) line += ",\"draw\":" + jsonText(mark.draw);
  return line + "}";
}

namespace {

// A strict reader of the JSON traceLine() writes: no blanks, UTF-8 only,
// nested at most a few levels deep.
class JsonCheck {
 public:
  explicit JsonCheck(std::string_view text) : s_(text) {}
  bool wholeObject() { return peek() == '{' && value(0) && i_ == s_.size(); }

 private:
  static constexpr int kDepth = 8;
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool value(int depth) {
    if (depth > kDepth) return false;
    const char c = peek();
    if (c == '{' || c == '[') return list(c == '{' ? '}' : ']', depth, c == '{');
    if (c == '"') return string();
    return word("true") || word("false") || word("null") || number();
  }
  bool list(char close, int depth, bool members) {
    ++i_;
    if (eat(close)) return true;
    do {
      if (members && !(string() && eat(':'))) return false;
      if (!value(depth + 1)) return false;
    } while (eat(','));
    return eat(close);
  }
  bool string() {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      const std::size_t n = c == '\\' ? escape() : c < 0x20 ? 0 : utf8Length(s_, i_);
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }
  // The length of the escape at i_, or 0.
  std::size_t escape() const {
    const char e = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (e != 'u') return e != '\0' && std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos ? 2 : 0;
    for (std::size_t k = 2; k < 6; ++k)
      if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return 0;
    return 6;
  }
  bool digits() {
    const std::size_t from = i_;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
    return i_ > from;
  }
  bool number() {
    eat('-');
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool wholeTraceLine(std::string_view line) { return JsonCheck(line).wholeObject(); }

TraceFile::TraceFile(const std::string& path) : path_(path) {
  if (!file_.open(platform::pathOfUtf8(path))) throw std::runtime_error(failure(file_.reason()));
}

std::string TraceFile::failure(const std::string& reason) const {
  return "cannot write trace file '" + path_ + "': " + reason;
}

void TraceFile::write(const std::string& line) {
  pending_ += line;
  pending_ += '\n';
  if (pending_.size() >= kPendingBytes) flush();
}

// Whole lines only: a kill of the sandbox between two flushes loses lines,
// never half of one.
void TraceFile::flush() {
  if (!pending_.empty()) file_.write(pending_);
  pending_.clear();
}

void TraceFile::close() {
  flush();
  if (!file_.close()) throw std::runtime_error(failure(file_.reason()));
}

}  // namespace sandbox
