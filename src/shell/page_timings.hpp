#pragma once
// What the page itself recorded about its start, read once its first frame is
// on screen: the load's moments and the web process's first paints, in
// milliseconds after `origin` (the wall clock's milliseconds since the epoch
// when the navigation began), so a log reader can place them beside its own
// clock. Fields the engine did not record are left out.

#include <webkit2/webkit2.h>

namespace kavex::shell {

inline constexpr const char* kPageTimingsScript = R"js((() => {
  const navigation = performance.getEntriesByType("navigation")[0];
  const at = (value) => (typeof value === "number" && value > 0 ? Math.round(value * 10) / 10 : undefined);
  const timings = { origin: Math.round(performance.timeOrigin * 10) / 10 };
  if (navigation) {
    timings.dom_content_loaded = at(navigation.domContentLoadedEventEnd);
    timings.load = at(navigation.loadEventEnd);
  }
  for (const paint of performance.getEntriesByType("paint")) timings[paint.name.replaceAll("-", "_")] = at(paint.startTime);
  return JSON.stringify(timings);
})())js";

// Runs the script in the view's page and hands `report` its answer (a JSON
// object's text), unless the page gave none.
inline void read_page_timings(WebKitWebView* view, void (*report)(const char* timings)) {
    webkit_web_view_evaluate_javascript(
        view, kPageTimingsScript, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value == nullptr) return;
            if (char* text = jsc_value_to_string(value)) {
                reinterpret_cast<void (*)(const char*)>(data)(text);
                g_free(text);
            }
            g_object_unref(value);
        },
        reinterpret_cast<gpointer>(report));
}

}  // namespace kavex::shell
