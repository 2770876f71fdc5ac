#include "core/url.hpp"

// International domain names: libidn2 on Linux, the system's IdnToAscii on Windows.
#ifdef _WIN32
#include <windows.h>
#else
#include <idn2.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"

namespace ostrel::url {
namespace {

using Fail = std::unexpected<std::string>;

bool url_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_digit(char c) { return c >= '0' && c <= '9'; }
bool url_hex(char c) { return url_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char url_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (url_digit(c)) return c - '0';
  return url_lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool special_scheme(std::string_view s) { return s == "file" || default_port(s).has_value(); }

// The percent-encode sets, each a superset of the one before.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return any(" \"<>`");
    case Set::Query: return any(" \"#<>");
    case Set::SpecialQuery: return any(" \"#<>'");
    case Set::Path: return any(" \"#<>?^`{}");
    case Set::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

void encode_into(std::string& out, char ch, Set set) {
  auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += ch;
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && url_hex(s[i + 1]) && url_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ----

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && url_hex(c)) {
      d = hex_value(c);
    } else if (url_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // Anything past 2^32 is out of range however big; saturate rather than wrap.
    v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    auto dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), url_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Fail("invalid IPv4 address");
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail("invalid IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  const auto bad = Fail("invalid IPv6 address");
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && url_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad;
      p -= length;
      if (piece > 6) return bad;
      int seen = 0;
      while (p < in.size()) {
        std::optional<std::uint32_t> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (!url_digit(at(p))) return bad;
        while (url_digit(at(p))) {
          std::uint32_t n = at(p) - '0';
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            return bad;
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return bad;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return bad;
    } else if (p < in.size()) {
      return bad;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  return a;
}

std::string ipv4_text(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The longest run of two or more zero pieces is written "::"; the first such run wins a tie.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out = domain;
    for (auto& c : out) c = url_lower(c);
    return out;
  }
#ifdef _WIN32
  // Strict: a replaced character would be a different name.
  if (!text::is_valid_utf8(domain)) return Fail("invalid international domain name");
  const std::u16string utf16 = text::to_utf16(domain);
  const std::wstring in(utf16.begin(), utf16.end());
  const int wide = static_cast<int>(in.size());
  const int units = IdnToAscii(0, in.data(), wide, nullptr, 0);
  if (units <= 0) return Fail("invalid international domain name");
  std::wstring punycode(static_cast<std::size_t>(units), L'\0');
  if (IdnToAscii(0, in.data(), wide, punycode.data(), units) != units) return Fail("invalid international domain name");
  std::string r(punycode.begin(), punycode.end());  // ASCII only, as IdnToAscii promises
#else
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || !out) return Fail("invalid international domain name");
  std::string r(out);
#endif
  for (auto& c : r) c = url_lower(c);
  return r;
}

std::expected<void, std::string> parse_host(Url& url, std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Fail("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return Fail(v6.error());
    url.host_kind = HostKind::Ipv6;
    url.ipv6 = *v6;
    url.host = "[" + ipv6_text(*v6) + "]";
    return {};
  }
  if (!special) {
    std::string out;
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return Fail("invalid domain character");
      encode_into(out, c, Set::C0);
    }
    url.host_kind = out.empty() ? HostKind::Empty : HostKind::Opaque;
    url.host = std::move(out);
    return {};
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return Fail(ascii.error());
  if (ascii->empty()) return Fail("empty host");
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return Fail("invalid domain character");
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return Fail(v4.error());
    url.host_kind = HostKind::Ipv4;
    url.ipv4 = *v4;
    url.host = ipv4_text(*v4);
    return {};
  }
  url.host_kind = HostKind::Domain;
  url.host = std::move(*ascii);
  return {};
}

// ---- paths ----

bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && url_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !url_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}
bool single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && url_lower(s[2]) == 'e');
}
bool double_dot(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = url_lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host = base.host;
  url.ipv4 = base.ipv4;
  url.ipv6 = base.ipv6;
  url.port = base.port;
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

// A reference without its own authority takes the base's authority, path and query; "?" then starts a new
// query and "#" a fragment. Answers false when the reference goes on with a path of its own (its query then
// cleared), which the caller builds on.
bool from_base(Url& url, const Url& base, char c, bool eof, State& state) {
  copy_authority(url, base);
  url.path = base.path;
  url.query = base.query;
  if (c == '?' && !eof) {
    url.query = "";
    state = State::Query;
  } else if (c == '#' && !eof) {
    url.fragment = "";
    state = State::Fragment;
  } else if (!eof) {
    url.query.reset();
    return false;
  }
  return true;
}

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  if (opaque_path) {
    out += opaque;
  } else {
    for (const auto& seg : path) out += "/" + seg;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = in.size();
  constexpr char kEof = '\0';
  // Positions may step back one before the start ("pointer - 1"), so they are signed.
  for (std::ptrdiff_t p = 0;; ++p) {
    const bool eof = p >= static_cast<std::ptrdiff_t>(n);
    const char c = eof ? kEof : in[static_cast<std::size_t>(p)];
    auto remaining = [&]() -> std::string_view {
      return p + 1 < static_cast<std::ptrdiff_t>(n) ? std::string_view(in).substr(static_cast<std::size_t>(p + 1))
                                                    : std::string_view();
    };
    const bool special = url.special();
    const bool slashy = c == '/' || (special && c == '\\');
    const bool ends_authority = eof || slashy || c == '?' || c == '#';
    switch (state) {
      case State::SchemeStart:
        if (!eof && url_alpha(c)) {
          buffer += url_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (!eof && (url_alpha(c) || url_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += url_lower(c);
        } else if (c == ':' && !eof) {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with("/")) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;
      case State::NoScheme:
        if (!base || (base->opaque_path && c != '#')) return Fail("relative URL without a base");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with("/")) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          if (!from_base(url, *base, c, eof, state)) {
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with("/")) {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@' && !eof) {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, b, Set::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return Fail("invalid credentials");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;
      case State::Host:
        if (c == ':' && !inside_brackets && !eof) {
          if (buffer.empty()) return Fail("empty host");
          if (auto h = parse_host(url, buffer, special); !h) return Fail(h.error());
          buffer.clear();
          state = State::Port;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return Fail("empty host");
          if (auto h = parse_host(url, buffer, special); !h) return Fail(h.error());
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::Port:
        if (!eof && url_digit(c)) {
          buffer += c;
        } else if (ends_authority) {
          if (!buffer.empty()) {
            // Leading zeros may make a valid port longer than five digits.
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              if (value > 65535) return Fail("invalid port number");
            }
            auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return Fail("invalid port number");
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host_kind = HostKind::Empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          if (!from_base(url, *base, c, eof, state)) {
            if (!starts_with_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p)))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            copy_authority(url, *base);
            if (!starts_with_drive_letter(eof ? std::string_view() : std::string_view(in).substr(static_cast<std::size_t>(p))) &&
                !base->path.empty() && windows_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer, false)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind = HostKind::Empty;
            url.host.clear();
            state = State::PathStart;
          } else {
            if (auto h = parse_host(url, buffer, true); !h) return Fail(h.error());
            if (url.host == "localhost") {
              url.host_kind = HostKind::Empty;
              url.host.clear();
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (!eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (eof || slashy || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slashy) url.path.emplace_back();
          } else if (single_dot(buffer) && !slashy) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?' && !eof) {
            url.query = "";
            state = State::Query;
          } else if (c == '#' && !eof) {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, c, Set::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?' && !eof) {
          url.query = "";
          state = State::Query;
        } else if (c == '#' && !eof) {
          url.fragment = "";
          state = State::Fragment;
        } else if (!eof) {
          encode_into(url.opaque, c, Set::C0);
        }
        break;
      case State::Query:
        if (eof || c == '#') {
          for (char b : buffer) encode_into(*url.query, b, special ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (c == '#' && !eof) {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::Fragment:
        if (!eof) encode_into(*url.fragment, c, Set::Fragment);
        break;
    }
    if (eof && p >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

}  // namespace ostrel::url
