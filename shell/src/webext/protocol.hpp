#pragma once
// What the program and its web-process extension say to each other. The extension gives the top frame of
// each page one function; the core API script takes it (and removes it from the window) before the page's
// own scripts run, and carries bridge calls through it instead of a request on the bridge scheme. WebKit's
// user messages carry them: they hand a body over in one piece, where a scheme response reaches the page
// 8 KiB at a time.
//
// __fenuPost(path, headers, body, done)
//   path     the bridge path: "/" and the percent-encoded command name
//   headers  the call's headers as a JSON list of [name, value] pairs (the channel key among them)
//   body     a string (the JSON text of the arguments) or a Uint8Array (raw bytes)
//   done     called once: done(status, answer) with the HTTP status of the answer and its JSON text (a
//            string) or raw bytes (a Uint8Array); status 0 means the call never reached the program and
//            answer is the reason.
//
// Message to the program: name BRIDGE_MESSAGE, parameters (path, headers, page URI, body) as "(sssay)".
// The program answers it with parameters (status, content type, body) as "(usay)".
namespace fenu::webext {

inline constexpr const char* POST_FUNCTION = "__fenuPost";
inline constexpr const char* BRIDGE_MESSAGE = "fenu.bridge";
inline constexpr const char* BRIDGE_REPLY = "fenu.bridge.reply";
inline constexpr const char* REQUEST_TYPE = "(sssay)";
inline constexpr const char* REPLY_TYPE = "(usay)";
// The program's folder holds the extension in this folder.
inline constexpr const char* EXTENSION_FOLDER = "web-extensions";

}  // namespace fenu::webext
