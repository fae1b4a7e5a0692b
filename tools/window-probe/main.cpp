// window-probe MODULE_DIR pick: opens a file dialog (filter "Text", txt, titled "메모 파일 고르기") and
// then a folder dialog (titled "녹화 폴더 고르기"), printing each answer as one line ("null" when cancelled), then
// ends. window-probe MODULE_DIR PORT: opens the window shell with the pages below and prints the report the top page
// sends (one JSON line on standard output), then ends. Log lines go to standard error.
//   top page: the bridge's answers (a reply, an error, a forged key), a frame of our own without
//   the bridge, frames from elsewhere (a loopback PORT that the test watches), and events of one
//   name sent three times at once.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "plimo/platform/window_shell.hpp"

namespace {

constexpr const char* kTop = R"html(<!doctype html><html><body><script>
(async () => {
  const r = {};
  const b = window.__plimo;
  r.bridge = !!b;
  // Stringified here: the report's own trip to the program does not keep key order.
  try { r.echo = JSON.stringify(await b.invoke('echo', {a: 1, s: 'x\u2028y'})); } catch (e) { r.echo = 'error: ' + (e.message || e); }
  try { await b.invoke('fail'); r.fail = 'ran'; } catch (e) { r.fail = String(e.message || e); }
  try {
    await window.webkit.messageHandlers.plimo.postMessage({cmd: 'echo', args: {}, key: 'forged'});
    r.forged = 'ran';
  } catch (e) { r.forged = String(e.message || e); }
  const framed = new Promise((resolve) => window.addEventListener('message', (m) => resolve(m.data)));
  const own = document.createElement('iframe');
  own.src = 'plimo://app/frame.html';
  document.body.appendChild(own);
  r.frame = await Promise.race([framed, new Promise((res) => setTimeout(() => res('no answer'), 20000))]);
  for (const src of ['http://127.0.0.1:PORT/remote.html', 'https://127.0.0.1:PORT/remote.html', 'data:text/html,<p>x</p>']) {
    const f = document.createElement('iframe');
    f.src = src;
    document.body.appendChild(f);
  }
  try {
    const buf = await b.invoke('bytes');
    r.bytes = buf instanceof ArrayBuffer ? Array.from(new Uint8Array(buf)).join(',') : 'not an ArrayBuffer: ' + Object.prototype.toString.call(buf) + ' ' + JSON.stringify(buf).slice(0, 80);
  } catch (e) { r.bytes = 'error: ' + (e.message || e); }
  const ticks = [];
  await b.listen('tick', (p) => ticks.push(p));
  await b.invoke('emit_three');
  await new Promise((res) => setTimeout(res, 1500));
  r.ticks = ticks;
  r.location = String(location.href);
  await b.invoke('report', r);
})();
</script></body></html>)html";

// A frame of our own: no bridge is injected here, and its own message has no key.
constexpr const char* kFrame = R"html(<!doctype html><html><body><script>
(async () => {
  let answer;
  try {
    await window.webkit.messageHandlers.plimo.postMessage({cmd: 'echo', args: {}, key: ''});
    answer = 'ran';
  } catch (e) { answer = String(e.message || e); }
  parent.postMessage({bridge: typeof window.__plimo, answer}, '*');
})();
</script></body></html>)html";

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int pick_mode(const std::string& module_dir) {
  using namespace plimo::platform;
  WindowSpec spec;
  spec.title = "window-probe";
  spec.app_id = "com.plimo.probe";
  spec.wm_class = "window-probe";
  spec.width = 400;
  spec.height = 300;
  spec.scheme = "plimo";
  spec.start_uri = "plimo://app/index.html";
  spec.page_prefix = "plimo://app/";
  spec.bridge_key = "0123456789abcdef0123456789abcdef";
  WindowCallbacks cb;
  cb.serve = [](const std::string&) {
    SchemeReply r;
    r.status = 200;
    r.content_type = "text/html";
    r.body = "<!doctype html><p>pick</p>";
    return r;
  };
  cb.command = [](WindowCommand c) { c.reply(false, "no commands here"); };
  auto loaded = load_window_shell(spec, cb, module_dir);
  if (!loaded) {
    std::cerr << "window-probe: " << loaded.error().text << std::endl;
    return 1;
  }
  WindowShell* shell = loaded->get();
  auto print = [](const std::optional<std::string>& path) {
    std::cout << (path ? quoted(*path) : std::string("null")) << std::endl;
  };
  shell->pick({false, "Text", {"txt"}, "메모 파일 고르기"}, [shell, print](std::optional<std::string> path) {
    print(path);
    shell->pick({true, {}, {}, "녹화 폴더 고르기"}, [shell, print](std::optional<std::string> folder) {
      print(folder);
      shell->quit(0);
    });
  });
  return shell->run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "pick") return pick_mode(argv[1]);
  if (argc != 3) {
    std::cerr << "usage: window-probe MODULE_DIR PORT\n";
    return 2;
  }
  std::string top = kTop;
  for (auto at = top.find("PORT"); at != std::string::npos; at = top.find("PORT")) top.replace(at, 4, argv[2]);
  using namespace plimo::platform;
  WindowSpec spec;
  spec.title = "window-probe";
  spec.app_id = "com.plimo.probe";
  spec.wm_class = "window-probe";
  spec.width = 800;
  spec.height = 600;
  spec.scheme = "plimo";
  spec.start_uri = "plimo://app/index.html";
  spec.page_prefix = "plimo://app/";
  spec.bridge_key = "0123456789abcdef0123456789abcdef";
  WindowShell* shell = nullptr;
  WindowCallbacks cb;
  cb.serve = [top](const std::string& uri) {
    SchemeReply r;
    if (uri == "plimo://app/index.html" || uri == "plimo://app/frame.html") {
      r.status = 200;
      r.content_type = "text/html";
      r.body = uri.ends_with("index.html") ? top : kFrame;
    }
    return r;
  };
  cb.command = [&shell](WindowCommand c) {
    if (c.name == "echo" || c.name == "plugin:event|listen") {
      c.reply(true, c.args_json);
    } else if (c.name == "bytes") {
      // Every byte value, a zero among them: nothing on the way may read it as text.
      std::string all;
      for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
      c.reply_bytes(all);
    } else if (c.name == "emit_three") {
      for (const char* v : {"1", "2", "3"}) shell->emit("tick", v);
      c.reply(true, "null");
    } else if (c.name == "report") {
      std::cout << c.args_json << std::endl;
      c.reply(true, "null");
      shell->quit(0);
    } else {
      c.reply(false, "no such command: " + c.name);
    }
  };
  cb.log = [](WindowLogLevel level, const std::string& text) {
    std::cerr << "log " << static_cast<int>(level) << ": " << text << std::endl;
  };
  auto loaded = load_window_shell(spec, cb, argv[1]);
  if (!loaded) {
    std::cerr << "window-probe: " << loaded.error().text << std::endl;
    return 1;
  }
  shell = loaded->get();
  return (*loaded)->run();
}
