#include "server/serve.h"

namespace kelto::server {

// One self-contained page: style, markup and script. Every text that comes
// from the API is escaped before it is shown.
const std::string_view kConsolePage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KeltoVan Console</title>
<link rel="icon" href="data:,">
<style>
:root { --bg:#f6f7f9; --fg:#1d232b; --muted:#667085; --line:#dde1e7; --good:#137a3b; --warn:#a15c00; --accent:#2456c9; }
* { box-sizing:border-box; }
body { margin:0; font:14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; background:var(--bg); color:var(--fg); }
header { padding:18px 28px; background:#fff; border-bottom:1px solid var(--line); }
h1 { margin:0; font-size:20px; }
#host { color:var(--muted); margin-top:4px; }
main { padding:8px 28px 40px; max-width:1200px; }
section { background:#fff; border:1px solid var(--line); border-radius:8px; padding:14px 18px; margin-top:18px; }
h2 { font-size:15px; margin:0 0 10px; }
#run-output h2 { margin-top:14px; }
table { width:100%; border-collapse:collapse; }
th, td { text-align:left; padding:6px 8px; border-bottom:1px solid var(--line); vertical-align:top; }
th { font-weight:600; color:var(--muted); font-size:12px; text-transform:uppercase; letter-spacing:.03em; }
.good { color:var(--good); font-weight:600; }
.warn { color:var(--warn); font-weight:600; }
.muted, .note { color:var(--muted); }
.note { font-size:12px; margin-top:8px; }
.sub { color:var(--muted); font-size:12px; }
code { background:#eef1f5; padding:1px 5px; border-radius:4px; }
pre { background:#0f1720; color:#e6edf3; padding:12px; border-radius:6px; white-space:pre-wrap; word-break:break-word; max-height:360px; overflow:auto; }
a { color:var(--accent); cursor:pointer; }
label { display:block; margin:6px 0 2px; color:var(--muted); font-size:12px; }
input, select, textarea, button { font:inherit; }
input[type=text], select, textarea { width:100%; padding:6px 8px; border:1px solid var(--line); border-radius:6px; }
textarea { min-height:70px; }
button { margin-top:8px; padding:6px 14px; border:0; border-radius:6px; background:var(--accent); color:#fff; cursor:pointer; }
button:disabled { opacity:.5; cursor:default; }
td button { margin-top:0; }
input[type=password] { width:100%; max-width:28em; padding:6px 8px; border:1px solid var(--line); border-radius:6px; }
.mark { display:inline-block; margin-left:8px; padding:1px 7px; border-radius:4px; font-size:12px; background:#e4f4ea; }
#install h3 { font-size:14px; margin:14px 0 6px; }
#install td:first-child { width:7em; white-space:nowrap; }
</style>
</head>
<body>
<header>
  <h1>KeltoVan Console</h1>
  <div id="host">loading…</div>
</header>
<main>
  <section id="hardware-section">
    <h2>Hardware &amp; backend capability</h2>
    <table>
      <thead><tr><th>Device</th><th>Name</th><th>Backend target</th><th>Status</th></tr></thead>
      <tbody id="hardware"></tbody>
    </table>
    <div class="note">Detected hardware is what this machine has; backend capability is what the installed runtimes can execute on.</div>
  </section>
  <section id="units-section">
    <h2>Units</h2>
    <div id="units"></div>
  </section>
  <section id="install-section">
    <h2>Installation</h2>
    <div id="install"><p class="muted">Choose “Install” beside a unit to see what it needs on this machine.</p></div>
  </section>
  <section id="run-section">
    <h2>Run on the warm pool</h2>
    <div id="pool" class="muted"></div>
    <form id="run-form">
      <label for="run-unit">Unit (a reference of the local unit store, or a unit directory on this machine)</label>
      <input type="text" id="run-unit" list="unit-refs" autocomplete="off" required>
      <datalist id="unit-refs"></datalist>
      <label for="run-prompt">Prompt</label>
      <textarea id="run-prompt"></textarea>
      <label for="run-max">Most tokens to generate (empty: 256)</label>
      <input type="text" id="run-max" inputmode="numeric" pattern="[0-9]*" style="width:10em">
      <button type="submit" id="run-button">Run</button>
    </form>
    <div id="run-result"></div>
  </section>
  <section id="runs-section">
    <h2>Recent runs</h2>
    <div id="runs"></div>
    <div id="run-output"></div>
  </section>
</main>
<script>
"use strict";
(function () {
  var TOKEN_KEY = "kelto-token";
  var UNAUTHORIZED = "open the link that `kelto serve` printed; it carries the access token";
  var token = "";

  function takeToken() {
    var m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
    var store = null;
    try { store = window.sessionStorage; } catch (e) { store = null; }
    if (m) {
      token = m[1];
      if (store) { try { store.setItem(TOKEN_KEY, token); } catch (e) {} }
      history.replaceState(null, "", location.pathname + location.search);
    } else if (store) {
      token = store.getItem(TOKEN_KEY) || "";
    }
  }

  function esc(v) {
    return String(v === undefined || v === null ? "" : v)
      .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }

  function api(path, options) {
    options = options || {};
    var headers = { "Authorization": "Bearer " + token };
    if (options.body !== undefined) headers["Content-Type"] = "application/json";
    return fetch(path, { method: options.method || "GET", headers: headers, body: options.body, cache: "no-store" })
      .then(function (res) {
        if (res.status === 401) throw new Error(UNAUTHORIZED);
        var type = res.headers.get("Content-Type") || "";
        var body = type.indexOf("application/json") === 0 ? res.json() : res.text();
        return body.then(function (data) {
          if (!res.ok) {
            var msg = data && data.error ? data.error : (typeof data === "string" ? data.trim() : res.statusText);
            var err = new Error(msg || ("HTTP " + res.status));
            err.status = res.status;
            throw err;
          }
          return data;
        });
      });
  }

  function size(bytes) {
    if (!bytes) return "—";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var i = 0, v = bytes;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return i === 0 ? v + " B" : v.toFixed(1) + " " + units[i];
  }

  function drawHost(hw) {
    var h = hw.hardware || {};
    var ram = ((h.total_ram_mb || 0) / 1024).toFixed(1);
    document.getElementById("host").textContent =
      h.os + "/" + h.arch + " · " + h.cpu_model + " · " + h.cpu_cores + " cores · " + ram + " GB RAM";
  }

  function drawHardware(hw) {
    var usable = hw.usable || [];
    var rows = [];
    ((hw.hardware || {}).devices || []).forEach(function (d) {
      var ok = usable.indexOf(d["class"]) >= 0;
      var name = [d.vendor, d.name].filter(Boolean).join(" ");
      if (d.memory_mb) name += " (" + size(d.memory_mb * 1024 * 1024) + ")";
      rows.push("<tr><td class=\"" + (ok ? "good" : "warn") + "\">" + esc(String(d["class"]).toUpperCase()) +
        "</td><td>" + esc(name) + "</td><td>" + esc(d.backend || "—") + "</td><td>" +
        (ok ? "usable" : "detected, no backend can drive it") + "</td></tr>");
    });
    (hw.backends || []).forEach(function (b) {
      var devices = b.devices && b.devices.length ? b.devices.join(", ") : "—";
      rows.push("<tr><td class=\"" + (b.available ? "good" : "warn") + "\">" + (b.available ? "READY" : "OFF") +
        "</td><td>" + esc(b.backend) + (b.version ? " " + esc(b.version) : "") + "</td><td>" + esc(devices) +
        "</td><td class=\"sub\">" + esc(b.detail) + "</td></tr>");
    });
    document.getElementById("hardware").innerHTML = rows.join("");
  }

  function drawUnits(units) {
    var el = document.getElementById("units");
    var refs = document.getElementById("unit-refs");
    refs.innerHTML = (units || []).map(function (u) { return "<option value=\"" + esc(u.ref) + "\">"; }).join("");
    if (!units || !units.length) {
      el.innerHTML = "<p class=\"muted\">No units built yet.</p><p><code>kelto init my-agent &amp;&amp; kelto build my-agent</code></p>";
      return;
    }
    el.innerHTML = "<table><thead><tr><th>Unit</th><th>Packaging</th><th>Size</th><th>Models</th><th>Device preference</th><th></th></tr></thead><tbody>" +
      units.map(function (u) {
        return "<tr><td>" + esc(u.ref) + "<div class=\"sub\">" + esc(u.description) + "</div></td><td>" +
          (u.sealed ? "SEALED" : "LINKED") + "</td><td>" + esc(size(u.size)) + "</td><td>" + esc(u.models) +
          "</td><td>" + esc(u.prefer || "—") + "</td><td><button type=\"button\" class=\"install\" data-unit=\"" +
          esc(u.ref) + "\">Install</button></td></tr>";
      }).join("") + "</tbody></table>";
  }

  function drawRuns(runs) {
    var el = document.getElementById("runs");
    if (!runs || !runs.length) {
      el.innerHTML = "<p class=\"muted\">No runs recorded yet.</p><p><code>kelto run my-agent:0.1.0 -p \"hello\"</code></p>";
      return;
    }
    el.innerHTML = "<table><thead><tr><th>Run</th><th>Unit</th><th>Device</th><th>Backend</th><th>tok/s</th><th>Output</th></tr></thead><tbody>" +
      runs.map(function (r) {
        var device = esc(String(r.device || "").toUpperCase()) + (r.error ? " <span class=\"warn\">⚠</span>" : "");
        var out = r.error ? "<span class=\"warn\">" + esc(String(r.error).split("\n")[0]) + "</span>"
                          : "<a class=\"view\" data-run=\"" + esc(r.id) + "\">view</a>";
        return "<tr><td>" + esc(r.id) + "</td><td>" + esc(r.unit) + "</td><td>" + device + "</td><td>" + esc(r.backend) +
          "</td><td>" + (r.tokens_per_sec ? Number(r.tokens_per_sec).toFixed(1) : "—") + "</td><td>" + out + "</td></tr>";
      }).join("") + "</tbody></table>";
  }

  // A server started without a pool has none for its whole life: once it
  // says so, it is not asked again.
  var noPool = false;
  function drawPool() {
    if (noPool) return;
    api("/api/pool").then(function (p) {
      var warm = p.warm_models && p.warm_models.length ? p.warm_models.join(", ") : "none";
      document.getElementById("pool").textContent =
        "Warm models: " + warm + " · " + p.warm_hits + " warm run(s) · " + p.cold_loads + " cold load(s)";
    }, function (e) {
      if (e.status === 404) {
        noPool = true;
        document.getElementById("pool").textContent = "No warm-model pool: this server was started without one.";
        document.getElementById("run-button").disabled = true;
      }
    });
  }

  var loaded = false;
  function refresh() {
    return Promise.all([api("/api/hardware"), api("/api/units"), api("/api/runs")]).then(function (all) {
      loaded = true;
      drawHost(all[0]);
      drawHardware(all[0]);
      drawUnits(all[1]);
      drawRuns(all[2]);
      drawPool();
    }, function (e) {
      if (!loaded) document.getElementById("host").textContent = "failed to load: " + e.message;
    });
  }

  // The installation section: a unit's plan, its approval, and the plan
  // that approval gives back. A later answer than the last request asked
  // for is dropped, so the section shows what was chosen last.
  var STATUS_LABELS = { ready: "READY", action_required: "ACTION", blocked: "BLOCKED", pending: "PENDING",
                        passed: "PASSED", failed: "FAILED", skipped: "SKIP" };
  var STATUS_CLASSES = { ready: "good", passed: "good", blocked: "warn", failed: "warn", action_required: "warn" };
  var installSeq = 0;

  function statusCell(status) {
    var label = STATUS_LABELS.hasOwnProperty(status) ? STATUS_LABELS[status] : status;
    var cls = STATUS_CLASSES.hasOwnProperty(status) ? STATUS_CLASSES[status] : "muted";
    return "<span class=\"" + cls + "\">" + esc(label) + "</span>";
  }

  function missingSecrets(plan) {
    return (plan.checks || []).filter(function (c) {
      return c.action === "set_secret" && c.status === "action_required";
    }).map(function (c) { return String(c.id).replace(/^secret:/, ""); });
  }

  function drawPlan(plan) {
    var html = "<div><strong>" + esc(plan.unit) + "</strong>" +
      (plan.complete ? "<span class=\"mark good\">COMPLETE</span>" : "") + "</div>";
    html += "<table><thead><tr><th>Status</th><th>Check</th></tr></thead><tbody>" +
      (plan.checks || []).map(function (c) {
        var text = esc(c.summary) + (c.size_bytes ? " <span class=\"sub\">(" + esc(size(c.size_bytes)) + ")</span>" : "");
        if (c.detail) text += "<div class=\"sub\">" + esc(c.detail) + "</div>";
        if (c.command) text += "<div><code>" + esc(c.command) + "</code></div>";
        return "<tr data-check=\"" + esc(c.id) + "\"><td>" + statusCell(c.status) + "</td><td>" + text + "</td></tr>";
      }).join("") + "</tbody></table>";
    var tc = plan.tested_configuration;
    if (tc) {
      html += "<h3>Tested configuration</h3><div id=\"install-config\">" + esc(tc.backend) + "/" + esc(tc.device) +
        ", context " + esc(tc.context) + " · " + esc(tc.memory_available_mb) + " MB available, about " +
        esc(tc.memory_required_mb) + " MB required</div>";
    }
    var t = plan.acceptance_tests;
    if (t) {
      html += "<h3>Acceptance tests</h3><div id=\"install-tests\">" + statusCell(t.status) +
        (t.suite ? " " + esc(t.suite) : "") +
        (t.passed || t.failed ? " <span class=\"sub\">" + esc(t.passed) + " passed · " + esc(t.failed) + " failed</span>" : "") +
        "</div>";
      var ran = (t.cases || []).filter(function (k) { return k.status !== "pending"; });
      if (ran.length) {
        html += "<table><tbody>" + ran.map(function (k) {
          return "<tr><td>" + statusCell(k.status) + "</td><td>" + esc(k.name) +
            (k.detail ? "<div class=\"sub\">" + esc(k.detail) + "</div>" : "") + "</td></tr>";
        }).join("") + "</tbody></table>";
      }
    }
    if (!plan.complete) {
      html += "<form id=\"install-form\">" +
        missingSecrets(plan).map(function (name, i) {
          return "<label for=\"install-secret-" + i + "\">" + esc(name) + "</label>" +
            "<input type=\"password\" id=\"install-secret-" + i + "\" data-secret=\"" + esc(name) +
            "\" autocomplete=\"new-password\">";
        }).join("") +
        "<button type=\"submit\" id=\"install-approve\">Approve &amp; install</button></form>";
    }
    var el = document.getElementById("install");
    el.innerHTML = html;
    el._plan = plan;
  }

  function installFailed(e) {
    document.getElementById("install").innerHTML = "<p class=\"warn\" id=\"install-error\">" + esc(e.message) +
      "</p><p class=\"muted\">Review the message above, then choose “Install” beside the unit to retry.</p>";
  }

  function startInstall(ref) {
    var seq = ++installSeq;
    document.getElementById("install").innerHTML = "<p class=\"muted\">Checking " + esc(ref) + "…</p>";
    api("/api/install?unit=" + encodeURIComponent(ref)).then(function (plan) {
      if (seq === installSeq) drawPlan(plan);
    }, function (e) {
      if (seq === installSeq) installFailed(e);
    });
  }

  function approveInstall(form) {
    var plan = document.getElementById("install")._plan;
    var needs = function (action) {
      return (plan.checks || []).some(function (c) { return c.status === "action_required" && c.action === action; });
    };
    var secrets = {};
    Array.prototype.forEach.call(form.querySelectorAll("input[data-secret]"), function (input) {
      if (input.value !== "") secrets[input.getAttribute("data-secret")] = input.value;
    });
    var request = { unit: plan.unit, models: needs("download_model"), runtime: needs("install_runtime"),
                    tools: needs("install_tools"), secrets: secrets, run_tests: true };
    var seq = ++installSeq;
    document.getElementById("install-approve").disabled = true;
    api("/api/install", { method: "POST", body: JSON.stringify(request) }).then(function (next) {
      if (seq === installSeq) drawPlan(next);
      refresh();
    }, function (e) {
      if (seq === installSeq) installFailed(e);
    });
  }

  document.getElementById("units").addEventListener("click", function (ev) {
    var b = ev.target.closest("button.install");
    if (b) startInstall(b.getAttribute("data-unit"));
  });

  document.getElementById("install").addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (ev.target.id === "install-form") approveInstall(ev.target);
  });

  document.getElementById("runs").addEventListener("click", function (ev) {
    var a = ev.target.closest("a.view");
    if (!a) return;
    var id = a.getAttribute("data-run");
    var out = document.getElementById("run-output");
    api("/api/runs/" + encodeURIComponent(id)).then(function (text) {
      out.innerHTML = "<h2>Output of " + esc(id) + "</h2><pre>" + esc(text) + "</pre>";
    }, function (e) {
      out.innerHTML = "<p class=\"warn\">" + esc(e.message) + "</p>";
    });
  });

  document.getElementById("run-form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var button = document.getElementById("run-button");
    var result = document.getElementById("run-result");
    var request = { unit: document.getElementById("run-unit").value.trim(),
                    prompt: document.getElementById("run-prompt").value };
    var max = parseInt(document.getElementById("run-max").value, 10);
    if (max > 0) request.max_tokens = max;
    var body = JSON.stringify(request);
    button.disabled = true;
    result.innerHTML = "<p class=\"muted\">running…</p>";
    api("/api/run", { method: "POST", body: body }).then(function (r) {
      result.innerHTML = "<pre id=\"answer\">" + esc(r.text) + "</pre><div class=\"sub\">" + esc(r.tokens_out) +
        " tokens · " + Number(r.eval_tokens_per_sec || 0).toFixed(1) + " tok/s · " + esc(r.backend) + " on " +
        esc(String(r.device).toUpperCase()) + " · " + (r.warm ? "warm" : "cold load") + " · run " + esc(r.run_id) + "</div>";
      refresh();
    }, function (e) {
      result.innerHTML = "<p class=\"warn\">" + esc(e.message) + "</p>";
    }).then(function () { button.disabled = false; });
  });

  takeToken();
  refresh();
  setInterval(refresh, 5000);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace kelto::server
