/*
 * Defines the fixed error values that code can test for with Is instead of comparing texts. Each
 * is an inline constant, so the whole program shares one object, and the table behind
 * GenericLauncherError can point to it. A row in that table is what gives a sentinel its own code:
 * one added here without a row is answered with 901.
 */
#pragma once

#include "runtime/error.h"

namespace plimo::gatewayerrors {

// Sentinels of the HTTP API; they have no code of their own.
inline const Error ErrSessionAlredyStarted =
    Sentinel("one session is already running, connection is not possible");
inline const Error ErrDeserealizeBody = Sentinel("failed to deserealize the request body");
inline const Error ErrWrongCreds = Sentinel("wrong credentials");
inline const Error ErrBadAuthData = Sentinel("invalid username or password");

// Sentinels of the launch service; GenericLauncherError maps them to codes.
inline const Error ErrPlimoServerNotFound = Sentinel("plimo-service not found");
inline const Error ErrFailedToStartPlimoServer = Sentinel("failed to start plimo-server");
inline const Error ErrTerminatePlimoServer = Sentinel("failed to terminate plimo-server");
// From here to ErrFailedToCenterWindow the codes run from 201 to 208 in the order of declaration.
inline const Error ErrFailedToStartXServer = Sentinel("failed to start X server");
inline const Error ErrFailedToStartXServerWithApp = Sentinel("failed to start X server with app");
inline const Error ErrTerminateXServer = Sentinel("failed to terminate X server");
inline const Error ErrXServerConn = Sentinel("error when connecting to the X server");
inline const Error ErrGetChildWin = Sentinel("error in obtaining the list of child windows");
inline const Error ErrAppNotDisplayed =
    Sentinel("application window not found or not displayed");
inline const Error ErrMaxWindow = Sentinel("error while maximizing the application window");
inline const Error ErrFailedToCenterWindow = Sentinel("failed to center the application window");
// The two script failures have codes 251 and 252, apart from the X server codes above.
inline const Error ErrStartScriptNotFound = Sentinel("start session script not found");
inline const Error ErrFailedToStartSession = Sentinel("failed to run start session script");
// The socket codes run from 301 to 307 in this order, except that ErrFailedRemoveSocket is 304 and
// ErrFailedListenSocket 303.
inline const Error ErrSocketNotFound = Sentinel("socket not found");
inline const Error ErrCheckSocketExist = Sentinel("failed to check socket exist");
inline const Error ErrFailedRemoveSocket = Sentinel("failed to remove socket");
inline const Error ErrFailedListenSocket =
    Sentinel("error when creating a listener on unix socket");
inline const Error ErrChmodSocket = Sentinel("failed to change socket mode");
inline const Error ErrConnWait = Sentinel("error when waiting for a connection");
inline const Error ErrReadingMsgFromSocket = Sentinel("error reading a message from a socket");
// The X11 file and display failures, down to ErrDisplayInUse, take 351 to 355 in order.
inline const Error ErrCheckUnixFileExist = Sentinel("failed to check .X11-unix file exist");
inline const Error ErrCheckLockFileExist = Sentinel("failed to check .X99-lock file exist");
inline const Error ErrRemoveX11UnixFile = Sentinel("failed to remove .X11-unix file");
inline const Error ErrRemoveX99LockFile = Sentinel("failed to remove .X99-lock file");
inline const Error ErrDisplayInUse = Sentinel("display :99 is held by another X server");
inline const Error ErrFailedToCreateRunUserDir = Sentinel("failed to create run user directory");
inline const Error ErrFailedToStartPulseAudio = Sentinel("failed to start pulseaudio");
inline const Error ErrFailedToRunMediaPipe = Sentinel("failed to run mediapipe");
// Its own code, 902, lets a client tell a stopping launcher from an unlisted failure, which gets
// 901.
inline const Error ErrLauncherStopping = Sentinel("the launcher is stopping");
// The first letter is the Cyrillic small es (U+0441), as peers have always seen it.
inline const Error ErrConnClosed = Sentinel("\u0441onnection closed");
// This one and ErrConnClosed have no row in the code table, so an error carrying just one of them
// gets 901 and is told apart by its message alone.
inline const Error ErrEmptySocket = Sentinel("no message was sent to the socket");

}  // namespace plimo::gatewayerrors
