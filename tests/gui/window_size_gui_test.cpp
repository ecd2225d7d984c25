#include "gui/gui_support.h"

using namespace guitest;

// `main` loads its page while hidden; a page taller than the window must not
// make the window grow to the page's height when it is shown.
TEST_F(GuiTest, HiddenWindowWithATallPageKeepsItsSizeWhenShown) {
  assets["tall.css"] = AssetResponse{200, "text/css", {}, "html, body { margin: 0 } main { height: 2400px }"};
  assets["tall.html"] = html(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>tall</title>"
      "<link rel=\"stylesheet\" href=\"tall.css\"></head><body><main>tall</main></body></html>");
  for (bool visible : {false, true}) {
    SCOPED_TRACE(visible ? "shown at once" : "built hidden");
    if (!app) build_app();
    auto w = open("main", asset_url("tall.html"), visible);
    ASSERT_TRUE(w);
    EXPECT_EQ(script(*w, "return document.documentElement.scrollHeight;"), 2400);
    if (!visible) {
      ASSERT_TRUE(w->show().ok());
    }
    pt::run_for(500ms);
    EXPECT_EQ(script(*w, "return [window.innerWidth, window.innerHeight];"), (json{1180, 780}));
    ASSERT_TRUE(w->destroy().ok());
    pt::run_for(100ms);
  }
}

// A window built hidden gives its page the window's size from the first load,
// stays hidden to the page until shown, and showing it resizes nothing.
TEST_F(GuiTest, HiddenWindowLoadsItsPageAtTheWindowSize) {
  assets["size.js"] = AssetResponse{200, "text/javascript", {},
                                    "window.atLoad = [innerWidth, innerHeight, document.visibilityState];"
                                    "window.resizes = 0; addEventListener('resize', () => { window.resizes += 1; });"};
  assets["size.html"] = html(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>size</title>"
      "<script src=\"size.js\"></script></head><body></body></html>");
  build_app();
  auto w = open("main", asset_url("size.html"), false);
  ASSERT_TRUE(w);
  EXPECT_EQ(script(*w, "return window.atLoad;"), (json{1180, 780, "hidden"}));
  pt::run_for(200ms);
  EXPECT_EQ(script(*w, "return document.visibilityState;"), "hidden");

  ASSERT_TRUE(w->show().ok());
  ASSERT_TRUE(pt::run_until([&] { return script(*w, "return document.visibilityState;") == "visible"; }, kWait));
  pt::run_for(300ms);
  EXPECT_EQ(script(*w, "return [innerWidth, innerHeight, window.resizes];"), (json{1180, 780, 0}));
  ASSERT_TRUE(w->destroy().ok());
  pt::run_for(100ms);
}
