#include "shell/bridge_codec.hpp"

namespace vorlo::bridge {

namespace {

// Above 2^53 the page's numbers stop being exact, so its ids never get there.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 53) - 1;

constexpr std::string_view kGlue = R"js((function () {
  if (window.__VORLO_IPC__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlo;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var nextListener = 1;
  function call(member, name, args) {
    return new Promise(function (resolve, reject) {
      if (!handler) {
        reject("IPC unavailable");
        return;
      }
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      var message = { id: id, args: args === undefined ? null : args };
      message[member] = name;
      try {
        handler.postMessage(JSON.stringify(message));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  var ipc = {
    invoke: function (cmd, args) { return call("cmd", String(cmd), args === undefined ? {} : args); },
    listen: function (event, fn) {
      var id = nextListener++;
      listeners.set(id, { event: String(event), fn: fn });
      return id;
    },
    unlisten: function (id) { listeners.delete(id); },
    facilities: Object.freeze({
      readText: function () { return call("facility", "clipboard.read_text", null); },
      writeText: function (text) { return call("facility", "clipboard.write_text", { text: String(text) }); },
      openFile: function (options) { return call("facility", "dialog.open", options || {}); },
      startDragging: function () { return call("facility", "window.start_dragging", null); }
    }),
    _reply: function (id, ok, value) {
      var entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      (ok ? entry.resolve : entry.reject)(value);
    },
    _event: function (event, payload) {
      listeners.forEach(function (l) {
        if (l.event !== event) return;
        try { l.fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  };
  Object.defineProperty(window, "__VORLO_IPC__", { value: Object.freeze(ipc), writable: false, configurable: false });
})();
)js";

}  // namespace

std::optional<PageMessage> parse_message(std::string_view text) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto id = doc.find("id");
    if (id == doc.end() || !id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(kMaxId)) return std::nullopt;
    std::int64_t n = id->get<std::int64_t>();
    if (n < 1 || n > kMaxId) return std::nullopt;

    PageMessage m;
    m.id = n;
    auto cmd = doc.find("cmd");
    auto facility = doc.find("facility");
    if ((cmd != doc.end()) == (facility != doc.end())) return std::nullopt;
    auto name = cmd != doc.end() ? cmd : facility;
    if (!name->is_string()) return std::nullopt;
    m.kind = cmd != doc.end() ? PageMessage::Kind::Command : PageMessage::Kind::Facility;
    m.name = name->get<std::string>();
    if (auto args = doc.find("args"); args != doc.end()) m.args = std::move(*args);
    return m;
}

std::string reply_script_with(std::int64_t id, bool ok, std::string_view value_json) {
    std::string s = "window.__VORLO_IPC__._reply(";
    s += std::to_string(id);
    s += ok ? ",true," : ",false,";
    s += value_json;
    s += ");";
    return s;
}

std::string event_script_with(std::string_view event, std::string_view payload_json) {
    std::string s = "window.__VORLO_IPC__._event(";
    s += value_text(nlohmann::json(std::string(event)));
    s += ",";
    s += payload_json;
    s += ");";
    return s;
}

std::string_view ipc_glue_script() { return kGlue; }

}  // namespace vorlo::bridge
