/*
 * Drives the built-in helpers directly: path operations and base directories, the app query, the
 * event hub, RGBA images with the resource table, and the menu model. Each helper takes JSON
 * arguments and answers JSON or an error; path operations also take a PathFolders and a working
 * directory, and the menu model keeps its menus and items in a shared ResourceTable whose rids
 * later calls pass back.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/builtin_support.hpp"

namespace fenu::host {
namespace {

// With "/work" as working directory, resolve of x then ../y normalizes /work/x/../y to /work/y and
// an absolute part such as /abs restarts the path, while join skips empty parts and treats /d as a
// plain segment, giving a/c/d.
TEST(BuiltinPath, Operations) {
  PathFolders none;
  struct Case {
    const char* op;
    Json args;
    Json expected;  // a string or bool answer; null: an error
  } cases[] = {
      {"normalize", {{"path", "a//b/../c/."}}, "a/c"},
      {"normalize", {{"path", "/a/b/"}}, "/a/b"},
      {"normalize", {{"path", "/.."}}, "/"},
      {"normalize", {{"path", ""}}, "."},
      {"normalize", {{"path", "a/.."}}, "."},
      {"join", {{"paths", {"a", "", "b/../c", "/d"}}}, "a/c/d"},
      {"join", {{"paths", Json::array()}}, "."},
      {"resolve", {{"paths", {"x", "../y"}}}, "/work/y"},
      {"resolve", {{"paths", {"x", "/abs", "z"}}}, "/abs/z"},
      {"resolve", {{"paths", Json::array()}}, "/work"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "c.txt"}}, "."},
      {"dirname", {{"path", "/c"}}, "/"},
      {"dirname", {{"path", "/"}}, "/"},
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"basename", {{"path", "/a/.txt"}, {"ext", ".txt"}}, ".txt"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", "/"}}, ""},
      {"extname", {{"path", "a/b.tar.gz"}}, ".gz"},
      {"extname", {{"path", "a/.bashrc"}}, ""},
      {"extname", {{"path", "a/b."}}, "."},
      {"extname", {{"path", ".."}}, ""},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", {{"path", "x/y"}}, false},
      {"is_absolute", {{"path", ""}}, false},
      {"basename", Json::object(), nullptr},
      {"basename", {{"path", 3}}, nullptr},
      {"join", {{"paths", {"a", 1}}}, nullptr},
      {"join", {{"paths", "a"}}, nullptr},
  };
  // A basename equal to the extension keeps it, a leading dot as in .bashrc is no extension, and
  // "b." has the extension "."; a missing or non-string path, a non-string element or a non-array
  // paths must fail.
  for (const auto& c : cases) {
    const auto got = path_operation(c.op, c.args, none, "/work");
    if (c.expected.is_null()) {
      EXPECT_FALSE(got) << c.op << " " << c.args.dump();
    } else {
      ASSERT_TRUE(got) << c.op << " " << c.args.dump() << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.op << " " << c.args.dump();
    }
  }
}

// XDG_CACHE_HOME is relative, so it is ignored and cache falls back to /home/u/.cache; data and
// local_data, with no variable in the map, come from HOME.
TEST(BuiltinPath, BaseDirectories) {
  std::map<std::string, std::string> env = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"},
                                            {"XDG_CACHE_HOME", "relative/ignored"}};
  PathFolders f;
  f.identifier = "app.fenu.desktop";
  f.env = [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  f.temp = "/tmp/t";
  f.executable = "/opt/fenu/fenu";
  f.app_data = "/home/u/.local/share/app.fenu.desktop";
  f.app_local_data = "/home/u/.local/state/app.fenu.desktop";
  // app_config and app_cache append the identifier to their base, app_data and app_local_data are
  // taken as given, app_log is app_data plus /logs, executable is the executable's folder, and an
  // empty path gives the base itself.
  struct Case {
    const char* directory;
    const char* path;
    const char* expected;  // nothing: an error
  } cases[] = {
      {"app_data", nullptr, "/home/u/.local/share/app.fenu.desktop"},
      {"app_data", "sub/file.txt", "/home/u/.local/share/app.fenu.desktop/sub/file.txt"},
      {"app_data", "", "/home/u/.local/share/app.fenu.desktop"},
      {"app_local_data", "x", "/home/u/.local/state/app.fenu.desktop/x"},
      {"app_config", nullptr, "/cfg/app.fenu.desktop"},
      {"app_cache", nullptr, "/home/u/.cache/app.fenu.desktop"},
      {"app_log", nullptr, "/home/u/.local/share/app.fenu.desktop/logs"},
      {"data", nullptr, "/home/u/.local/share"},
      {"local_data", nullptr, "/home/u/.local/state"},
      {"config", nullptr, "/cfg"},
      {"cache", nullptr, "/home/u/.cache"},
      {"home", nullptr, "/home/u"},
      {"temp", "a", "/tmp/t/a"},
      {"executable", nullptr, "/opt/fenu"},
      {"runtime", nullptr, nullptr},
      {"desktop_of_someone", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Json args = {{"directory", c.directory}};
    if (c.path) args["path"] = c.path;
    const auto got = path_operation("resolve_directory", args, f, "/");
    if (!c.expected) {
      EXPECT_FALSE(got) << c.directory;
    } else {
      ASSERT_TRUE(got) << c.directory << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.directory;
    }
  }
  // env is captured by reference, so this entry reaches f.env and runtime, which failed without
  // it, now resolves.
  env["XDG_RUNTIME_DIR"] = "/run/user/1";
  EXPECT_EQ(path_operation("resolve_directory", {{"directory", "runtime"}}, f, "/"), Json("/run/user/1"));
}

// "exit" is no query and gets no answer, bundle_type answers null; version_text joins pre-release
// and build parts with dots after '-' and '+', as in 1.2.3-rc.1+build.7.
TEST(BuiltinApp, AnswersFromTheContext) {
  AppContext ctx;
  ctx.identity = {"app.fenu.desktop", "Fenu", "0.3.20"};
  ctx.package_info.name = "Fenu";
  ctx.package_info.version = {0, 3, 20, {}, {}};
  EXPECT_EQ(app_query(ctx, "name"), Json("Fenu"));
  EXPECT_EQ(app_query(ctx, "version"), Json("0.3.20"));
  EXPECT_EQ(app_query(ctx, "identifier"), Json("app.fenu.desktop"));
  EXPECT_EQ(app_query(ctx, "shell_version"), Json(std::string(SHELL_VERSION)));
  EXPECT_EQ(app_query(ctx, "supports_multiple_windows"), Json(true));
  EXPECT_EQ(app_query(ctx, "bundle_type"), Json(nullptr));
  EXPECT_FALSE(app_query(ctx, "exit"));
  EXPECT_EQ(version_text({1, 2, 3, {"rc", "1"}, {"build", "7"}}), "1.2.3-rc.1+build.7");
}

// listen takes the event, the listening label, an optional target and a handler name. emit reaches
// all three ping listeners; emit_to("main") reaches only h1, not h2 which main aimed at "panel";
// emit_to("panel") reaches h2.
TEST(BuiltinEvents, RoutingAndUnlisten) {
  std::vector<std::pair<std::string, std::string>> delivered;
  EventHub hub([&](const std::string& label, const std::string& script) { delivered.emplace_back(label, script); });
  const auto main_any = *hub.listen("ping", "main", std::nullopt, "h1");
  const auto main_aimed = *hub.listen("ping", "main", "panel", "h2");
  const auto side_any = *hub.listen("ping", "side", std::nullopt, "h3");
  hub.listen("other", "main", std::nullopt, "h4");

  // 11 is the length of "handler":" with its quotes, so the slice is the two-character handler
  // name; the log is cleared after each read.
  auto handlers = [&] {
    std::vector<std::string> out;
    for (const auto& [label, script] : delivered) {
      const auto at = script.find("\"handler\":\"");
      out.push_back(label + ":" + script.substr(at + 11, 2));
    }
    delivered.clear();
    return out;
  };
  hub.emit("ping", 1);
  EXPECT_EQ(handlers(), (std::vector<std::string>{"main:h1", "main:h2", "side:h3"}));
  hub.emit_to("main", "ping", 2);
  EXPECT_EQ(handlers(), (std::vector<std::string>{"main:h1"}));
  hub.emit_to("panel", "ping", 3);
  EXPECT_EQ(handlers(), (std::vector<std::string>{"main:h2"}));
  hub.emit_to("nobody", "ping", 4);
  EXPECT_TRUE(handlers().empty());

  // unlisten needs the event its id was issued for, and the same id works once; only h4 on "other"
  // remains at the end.
  EXPECT_FALSE(hub.unlisten("other", main_any));  // the id belongs to another event
  EXPECT_TRUE(hub.unlisten("ping", main_any));
  EXPECT_FALSE(hub.unlisten("ping", main_any));
  hub.emit("ping", 5);
  EXPECT_EQ(handlers(), (std::vector<std::string>{"main:h2", "side:h3"}));
  EXPECT_TRUE(hub.unlisten("ping", main_aimed));
  EXPECT_TRUE(hub.unlisten("ping", side_any));
  EXPECT_EQ(hub.size(), 1u);
}

TEST(BuiltinEvents, DispatchScriptCarriesThePayloadAsData) {
  const Json payload = {{"text", "\u2028\u2029</script>\"); alert(1); (\""}, {"n", 1}};
  const auto script = EventHub::dispatch_script("ping", 7, "h:1", payload);
  // Only ASCII: no raw line or paragraph separator, and the payload's quote stays inside a JSON string.
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  // 9 is the length of "dispatch(", so the slice up to the final "); })();" is the JSON argument.
  const auto open = script.find("dispatch(") + 9;
  const auto close = script.rfind("); })();");
  const Json back = Json::parse(script.substr(open, close - open));
  EXPECT_EQ(back["payload"], payload);
  EXPECT_EQ(back["event"], "ping");
  EXPECT_EQ(back["id"], 7);
  EXPECT_EQ(back["handler"], "h:1");

  struct Case {
    const char* name;
    bool valid;
  } names[] = {{"ping", true}, {"menu:activate", true}, {"a/b-c_d", true}, {"", false},
               {"a b", false}, {"a'b", false},         {"a\nb", false},  {"é", false}};
  // Colon, slash, dash and underscore are allowed; empty, whitespace, quote or non-ASCII is not.
  for (const auto& c : names) EXPECT_EQ(valid_event_name(c.name), c.valid) << c.name;
}

TEST(BuiltinImage, RgbaSizesAndResources) {
  // An image needs exactly width × height × 4 bytes: 24 for 2 × 3 passes, 23 fails, 0 × 0 fails;
  // 2^31 × 2^31 × 4 is 2^64, which wraps to 0 in 64 bits.
  EXPECT_TRUE(image_from_rgba(std::vector<std::uint8_t>(2 * 3 * 4), 2, 3));
  EXPECT_FALSE(image_from_rgba(std::vector<std::uint8_t>(2 * 3 * 4 - 1), 2, 3));
  EXPECT_FALSE(image_from_rgba({}, 0, 0));
  // A size whose byte count wraps around must not pass for a small buffer.
  EXPECT_FALSE(image_from_rgba(std::vector<std::uint8_t>(4), std::uint64_t{1} << 31, std::uint64_t{1} << 31));

  // get_as gives the resource only as its own type; close succeeds once, after which get finds
  // nothing.
  ResourceTable table;
  auto image = std::make_shared<ImageResource>();
  const auto rid = table.add(image);
  EXPECT_EQ(table.get_as<ImageResource>(rid), image);
  EXPECT_EQ(table.get_as<MenuItem>(rid), nullptr);
  EXPECT_TRUE(table.close(rid));
  EXPECT_FALSE(table.close(rid));
  EXPECT_EQ(table.get(rid), nullptr);
  EXPECT_NE(table.add(std::make_shared<ImageResource>()), rid);  // ids are not reused
}

TEST(BuiltinMenu, Model) {
  auto table = std::make_shared<ResourceTable>();
  MenuModel model(table);
  // Fails the test if the model leaves an operation unhandled, and returns the answer itself.
  auto run = [&](std::string_view op, const Json& args) {
    auto answer = model.handle(op, args);
    EXPECT_TRUE(answer) << op;
    return answer ? *answer : std::expected<Json, std::string>(std::unexpected(std::string("unhandled")));
  };
  // Builds the menu with nested items in one call; the answer holds its rid and the rids of its
  // three top-level items.
  const auto menu = run("new", {{"kind", "menu"},
                                {"items",
                                 {{{"kind", "item"}, {"id", "open"}, {"text", "Open"}},
                                  {{"kind", "separator"}},
                                  {{"kind", "submenu"},
                                   {"text", "More"},
                                   {"items", {{{"kind", "check"}, {"id", "wrap"}, {"text", "Wrap"}, {"checked", true}}}}}}}});
  ASSERT_TRUE(menu) << menu.error();
  const std::uint32_t rid = (*menu)["rid"];
  ASSERT_EQ((*menu)["items"].size(), 3u);

  // get finds "wrap" inside the "More" submenu; an unknown id answers null.
  const auto wrap = run("get", {{"rid", rid}, {"id", "wrap"}});
  ASSERT_TRUE(wrap && wrap->is_object());
  const std::uint32_t wrap_rid = (*wrap)["rid"];
  EXPECT_EQ(run("is_checked", {{"rid", wrap_rid}}), Json(true));
  EXPECT_TRUE(run("set_checked", {{"rid", wrap_rid}, {"checked", false}}));
  EXPECT_EQ(run("is_checked", {{"rid", wrap_rid}}), Json(false));
  EXPECT_EQ(run("get", {{"rid", rid}, {"id", "missing"}}), Json(nullptr));

  const std::uint32_t open_rid = (*menu)["items"][0];
  EXPECT_EQ(run("text", {{"rid", open_rid}}), Json("Open"));
  EXPECT_TRUE(run("set_text", {{"rid", open_rid}, {"text", "Open…"}}));
  EXPECT_TRUE(run("set_enabled", {{"rid", open_rid}, {"enabled", false}}));
  EXPECT_EQ(run("is_enabled", {{"rid", open_rid}}), Json(false));
  // is_checked fails on a plain item; set_icon fails for rid 999, which names nothing in the
  // table.
  EXPECT_FALSE(run("is_checked", {{"rid", open_rid}}));  // not a check item
  EXPECT_FALSE(run("set_icon", {{"rid", open_rid}, {"icon", 999}}));

  const auto extra = run("new", {{"kind", "item"}, {"text", "Quit"}});
  const std::uint32_t extra_rid = (*extra)["rid"];
  { auto r = run("insert", {{"rid", rid}, {"items", Json::array({extra_rid})}, {"position", 1}}); EXPECT_TRUE(r) << r.error(); }
  // Inserting at 1, then prepending, gives [Quit, Open…, Quit, separator, More], one item twice;
  // position 9 is past four items and fails, yet remove_at 40 answers null.
  EXPECT_FALSE(run("insert", {{"rid", rid}, {"items", Json::array({extra_rid})}, {"position", 9}}));
  EXPECT_TRUE(run("prepend", {{"rid", rid}, {"items", Json::array({extra_rid})}}));
  auto items = run("items", {{"rid", rid}});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ((*items)[0]["rid"], extra_rid);
  EXPECT_EQ((*items)[1]["text"], "Open…");
  EXPECT_EQ((*items)[2]["rid"], extra_rid);
  EXPECT_EQ(run("remove_at", {{"rid", rid}, {"position", 0}}), Json(extra_rid));
  EXPECT_EQ(run("remove_at", {{"rid", rid}, {"position", 40}}), Json(nullptr));
  EXPECT_FALSE(run("remove_at", {{"rid", rid}, {"position", -1}}));
  // remove takes out the remaining Quit, leaving three items; a second remove fails.
  EXPECT_TRUE(run("remove", {{"rid", rid}, {"item", extra_rid}}));
  EXPECT_FALSE(run("remove", {{"rid", rid}, {"item", extra_rid}}));
  EXPECT_EQ(run("items", {{"rid", rid}})->size(), 3u);

  // A submenu cannot be put inside itself, directly or through a child.
  const std::uint32_t more_rid = (*menu)["items"][2];
  EXPECT_FALSE(run("append", {{"rid", more_rid}, {"items", Json::array({more_rid})}}));
  const auto inner = run("new", {{"kind", "submenu"}, {"text", "Inner"}});
  const std::uint32_t inner_rid = (*inner)["rid"];
  EXPECT_TRUE(run("append", {{"rid", more_rid}, {"items", Json::array({inner_rid})}}));
  EXPECT_FALSE(run("append", {{"rid", inner_rid}, {"items", Json::array({more_rid})}}));
  // A top-level menu is never an item of another.
  EXPECT_FALSE(run("append", {{"rid", more_rid}, {"items", Json::array({rid})}}));

  // An unknown kind and items on a plain item fail; popup is passed to handle directly because run
  // would count an unhandled operation as a failure.
  EXPECT_FALSE(run("new", {{"kind", "rocket"}}));
  EXPECT_FALSE(run("new", {{"kind", "item"}, {"items", Json::array()}}));
  EXPECT_FALSE(run("items", {{"rid", open_rid}}));
  EXPECT_FALSE(model.handle("popup", {{"rid", rid}}));  // not part of the model
}

}  // namespace
}  // namespace fenu::host
