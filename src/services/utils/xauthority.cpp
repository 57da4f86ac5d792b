#include "services/utils/xauthority.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "runtime/io.h"
#include "runtime/safe_file.h"
#include "runtime/secret.h"
#include "runtime/text.h"
#include "runtime/unique_fd.h"

namespace plimo::services {
namespace {

// The family of an entry that matches every address: the server reads every entry of its file
// whatever its address.
constexpr uint16_t kFamilyWild = 0xffff;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes written as hexadecimal digits; nullopt for an odd length or another character.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]);
    const int low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

// A field of an authority file entry: its length, 16 bits big-endian, then its bytes.
void appendField(std::string& out, std::string_view field) {
  out.push_back(static_cast<char>(field.size() >> 8));
  out.push_back(static_cast<char>(field.size() & 0xff));
  out.append(field);
}

}  // namespace

//------------------------------------------------------------------------------------------
// XCookie

std::expected<XCookie, Error> XCookie::Generate() {
  XCookie cookie;
  size_t got = 0;
  while (got < kSize) {
    const ssize_t n = ::getrandom(cookie.bytes_.data() + got, kSize - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return cookie;
}

std::optional<XCookie> XCookie::FromHex(std::string_view hex) {
  std::optional<std::string> bytes = fromHex(hex);
  if (!bytes) return std::nullopt;
  WipeOnExit wipe(*bytes);
  return FromBytes(*bytes);
}

std::optional<XCookie> XCookie::FromBytes(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  XCookie cookie;
  ::memcpy(cookie.bytes_.data(), bytes.data(), kSize);
  return cookie;
}

XCookie::~XCookie() { ::explicit_bzero(bytes_.data(), bytes_.size()); }

void XCookie::AppendHex(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
}

//------------------------------------------------------------------------------------------
// The X server's authority file.

std::string serverAuthorityPath(const std::string& dir, int64_t displayNumber) {
  return fmt::format("{}/X{}", dir, displayNumber);
}

Error writeServerAuthority(const std::string& dir, int64_t displayNumber, const XCookie& cookie) {
  const std::filesystem::path folder(dir);
  std::expected<UniqueFd, Error> parent =
      OpenOwnFolder(-1, folder.parent_path().string(), folder.parent_path().string(), false);
  if (!parent) return parent.error();
  std::expected<UniqueFd, Error> own =
      OpenOwnFolder(parent->Get(), folder.filename().string(), dir, true);
  if (!own) return own.error();

  const std::string name = fmt::format("X{}", displayNumber);
  const std::string path = serverAuthorityPath(dir, displayNumber);
  if (::unlinkat(own->Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return SysError(fmt::format("remove {}", path), errno);
  }
  UniqueFd fd(::openat(own->Get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return SysError(fmt::format("open {}", path), errno);
  if (::fchmod(fd.Get(), 0600) != 0) return SysError(fmt::format("chmod {}", path), errno);

  // One entry in the authority file format: family, then address, display number, protocol
  // name and cookie, each a 16-bit big-endian length and its bytes.
  std::string entry;
  WipeOnExit wipe(entry);
  entry.reserve(64);
  entry.push_back(static_cast<char>(kFamilyWild >> 8));
  entry.push_back(static_cast<char>(kFamilyWild & 0xff));
  appendField(entry, "");
  appendField(entry, std::to_string(displayNumber));
  appendField(entry, kCookieProtocol);
  appendField(entry, std::string_view(reinterpret_cast<const char*>(cookie.Bytes().data()),
                                      XCookie::kSize));
  return WriteAll(fd.Get(), entry, path);
}

Error removeServerAuthority(const std::string& dir, int64_t displayNumber) {
  const std::string path = serverAuthorityPath(dir, displayNumber);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return SysError(fmt::format("remove {}", path), errno);
  }
  return {};
}

//------------------------------------------------------------------------------------------
// Reading a cookie; connecting with one.

std::optional<XCookie> cookieFromNlist(std::string_view nlist, int64_t displayNumber) {
  const std::string number = std::to_string(displayNumber);
  // One entry after another: a family, then address, display number, protocol name and
  // cookie, each a length in hexadecimal and, unless it is 0, its bytes in hexadecimal.
  std::vector<std::string> words = SplitFields(nlist);
  std::optional<XCookie> found;
  size_t at = 0;
  while (!found && at < words.size()) {
    ++at;  // the family
    std::array<std::string, 4> fields;
    bool whole = true;
    for (std::string& field : fields) {
      std::optional<std::string> len = at < words.size() ? fromHex(words[at++]) : std::nullopt;
      if (!len || len->size() != 2) {
        whole = false;
        break;
      }
      const size_t size = static_cast<size_t>(static_cast<unsigned char>((*len)[0])) << 8 |
                          static_cast<unsigned char>((*len)[1]);
      if (size == 0) continue;
      std::optional<std::string> bytes = at < words.size() ? fromHex(words[at++]) : std::nullopt;
      if (!bytes || bytes->size() != size) {
        whole = false;
        break;
      }
      field = std::move(*bytes);
    }
    if (whole && fields[1] == number && fields[2] == kCookieProtocol) {
      found = XCookie::FromBytes(fields[3]);
    }
    for (std::string& field : fields) WipeString(field);
    if (!whole) break;  // the rest cannot be told apart
  }
  for (std::string& word : words) WipeString(word);
  return found;
}

}  // namespace plimo::services
