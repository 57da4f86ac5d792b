#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "services/utils/xcb_handle.h"

// The X cookie of a session and where it is kept: the X server reads it from a file of the
// daemon's alone, the session's programs from the user's authority file, and the daemon's own
// X clients present it from memory. An X server given an authority file that is missing or
// holds no entry lets every local account in, so the server's file is always written whole
// before the server starts.
namespace plimo::services {

/// The protocol of the session cookie, as X clients and servers name it.
inline constexpr std::string_view kCookieProtocol = "MIT-MAGIC-COOKIE-1";

/// The folder of the X server's authority file: root's alone, never another account's to
/// read, write or swap.
inline constexpr char kServerAuthorityDir[] = "/run/plimo-launcher/xauth";

/// A session's X cookie: 16 random bytes, wiped when the object goes or is overwritten.
class XCookie {
 public:
  static constexpr size_t kSize = 16;

  /// A fresh cookie from the kernel's secure random source.
  [[nodiscard]] static std::expected<XCookie, Error> Generate();
  /// The cookie written as 32 hexadecimal digits (either case); nullopt for anything else.
  [[nodiscard]] static std::optional<XCookie> FromHex(std::string_view hex);
  /// The cookie of exactly 16 bytes; nullopt for another length.
  [[nodiscard]] static std::optional<XCookie> FromBytes(std::string_view bytes);

  XCookie(const XCookie& other) = default;
  XCookie& operator=(const XCookie& other) = default;
  ~XCookie();

  const std::array<unsigned char, kSize>& Bytes() const { return bytes_; }
  /// Appends the 32 lowercase hexadecimal digits to `out`, high nibble first. The caller
  /// wipes `out`.
  void AppendHex(std::string& out) const;
  bool operator==(const XCookie& other) const = default;

 private:
  XCookie() = default;
  std::array<unsigned char, kSize> bytes_{};
};

/// Where the X server of display `displayNumber` reads its cookie: "<dir>/X<displayNumber>".
std::string serverAuthorityPath(const std::string& dir, int64_t displayNumber);

/// Makes `cookie` the only entry of the X server's authority file of display `displayNumber`
/// in `dir`. The folder (and the one above it) is made when missing, with mode 0700; it must be
/// ours, the folder above writable by nobody else and `dir` closed to everybody else, and
/// neither may be a link. The file is removed and made again (never followed), mode 0600.
[[nodiscard]] Error writeServerAuthority(const std::string& dir, int64_t displayNumber,
                                         const XCookie& cookie);

/// Removes the X server's authority file of the display; a missing one is no error.
[[nodiscard]] Error removeServerAuthority(const std::string& dir, int64_t displayNumber);

/// The MIT-MAGIC-COOKIE-1 of display `displayNumber` in the output of "xauth nlist": the first
/// entry of that display with that protocol; nullopt when there is none.
std::optional<XCookie> cookieFromNlist(std::string_view nlist, int64_t displayNumber);

}  // namespace plimo::services
