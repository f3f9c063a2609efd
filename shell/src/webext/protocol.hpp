#pragma once
// What the program and its web-process extension say to each other. The program starts the extension with
// the shell's origin ("app://localhost", a string GVariant as the extensions' initialization data). The
// extension gives the top frame's document one function when that document lies on this origin, and no
// other document; the core API script takes it (and removes it from the window) before the page's own
// scripts run, and carries bridge calls through it instead of a request on the bridge scheme. WebKit's
// user messages carry them: they hand a body over in one piece, where a scheme response reaches the page
// 8 KiB at a time.
//
// __fenuPost(path, headers, body, done, into)
//   path     the bridge path: "/" and the percent-encoded command name
//   headers  the call's headers as a JSON list of [name, value] pairs (the channel key among them)
//   body     a string (the JSON text of the arguments) or a Uint8Array (raw bytes)
//   done     called once: done(status, answer) with the HTTP status of the answer and its JSON text (a
//            string), its raw bytes (a Uint8Array) or, when they fit into `into`, their number, the bytes
//            having been written to the start of `into`; status 0 means the call never reached the
//            program and answer is the reason.
//   into     optional: a Uint8Array that takes an answer of raw bytes that fits
//
// Message to the program: name BRIDGE_MESSAGE, parameters (path, headers, the address of the document the
// function was made for, body, the last answer area generation the page has read) as REQUEST_TYPE. The
// program takes that document's origin as the call's origin. The program answers with (status, content type,
// body, area generation, area length) as REPLY_TYPE: a generation of 0 means the body is in the answer;
// otherwise the bytes lie at the start of the page's answer area, until the page reports that generation
// read.
//
// The answer area: when a page is created the extension makes a sealed memory file of AREA_SIZE bytes,
// mapped into both processes, and hands it to the program with AREA_MESSAGE (parameter: the handle of
// the file in the message's file list). Large answers then cross without WebKit's per-message copies.
namespace fenu::webext {

inline constexpr const char* POST_FUNCTION = "__fenuPost";
inline constexpr const char* BRIDGE_MESSAGE = "fenu.bridge";
inline constexpr const char* BRIDGE_REPLY = "fenu.bridge.reply";
inline constexpr const char* AREA_MESSAGE = "fenu.bridge.area";
inline constexpr const char* REQUEST_TYPE = "(sssayu)";
inline constexpr const char* REPLY_TYPE = "(usayuu)";
inline constexpr unsigned long AREA_SIZE = 4ul << 20;
// Answers smaller than this travel in the message.
inline constexpr unsigned long AREA_THRESHOLD = 64ul << 10;
// The program's folder holds the extension in this folder.
inline constexpr const char* EXTENSION_FOLDER = "web-extensions";

}  // namespace fenu::webext
