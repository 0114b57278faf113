// The dashboard: folders and jobs, pause and resume, core errors, the
// settings the agent lets the user change, the folders storage path, the
// history and the log.
(function () {
  "use strict";

  var T = window.QM_TEXT;
  var api = window.QmApi;
  var paused = false;
  var currentView = "folders";
  var pendingTasks = {};

  // Callback ids of the agent's events.
  var EVENT_PAUSE_CHANGED = 3;
  var EVENT_DEVICE_NAME_CHANGED = 56;
  var EVENT_TASK_RESULT = 62;
  // The core error of an agent whose console does not answer.
  var NO_CONSOLE_CONNECTION = 1000000000030;

  function $(id) { return document.getElementById(id); }

  function text(value) { return value === undefined || value === null ? "" : String(value); }

  function size(bytes) {
    var units = ["B", "kB", "MB", "GB", "TB"];
    var n = Number(bytes) || 0;
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? n : n.toFixed(1)) + " " + units[i];
  }

  function speed(bytes) { return size(bytes) + "/s"; }

  function cell(row, value) {
    var td = document.createElement("td");
    td.textContent = text(value);
    row.appendChild(td);
    return td;
  }

  function problems(entry) {
    var out = [];
    (entry.errors || []).forEach(function (e) { out.push(e.message || e.code); });
    (entry.warnings || []).forEach(function (w) { out.push(w.message || w.code || "warning"); });
    if (entry.error) out.push("error " + entry.error);
    return out.join("; ");
  }

  // Files changed on a read-only agent, kept there: the folder is not what
  // its peers hold, whatever its transfers say.
  var WARNING_LOCAL_CHANGES_KEPT = 9;

  function folderStatus(entry) {
    if (entry.paused) return T.paused;
    var kept = (entry.warnings || []).some(function (w) {
      return w.warning_type === WARNING_LOCAL_CHANGES_KEPT;
    });
    if (kept) return T.localChangesKept;
    return T.statuses[entry.status] || text(entry.status);
  }

  function when(seconds) {
    return seconds ? new Date(seconds * 1000).toLocaleString() : T.never;
  }

  // Each peer with whether it is connected now and when it last synced.
  function peers(entry) {
    return (entry.peers || []).map(function (p) {
      return (p.name || p.id) + " (" + (p.isonline ? T.connected : T.notConnected) + ", " +
             T.lastSynced + " " + when(p.lastsynctime) + ")";
    }).join(", ");
  }

  function fillRows(tbody, rows, fill) {
    tbody.textContent = "";
    rows.forEach(function (entry) {
      var row = document.createElement("tr");
      fill(row, entry);
      tbody.appendChild(row);
    });
  }

  // The files a folder keeps apart from its peers' versions, each with what
  // was done to it here in the agent's word for it: "sub/a.txt (deleted)".
  function keptFiles(folder, warning) {
    return api.call("getinvalidatedfileswarningtree",
                    {id: folder.id, warning_id: warning.id, full_tree: true}).then(function (reply) {
      var out = [];
      (function walk(tree, prefix) {
        (tree.files || []).forEach(function (name) {
          out.push(prefix + name + " (" + ((tree.kinds || {})[name] || "changed") + ")");
        });
        (tree.folders || []).forEach(function (f) { walk(f.tree || {}, prefix + f.name + "/"); });
      })(reply.value && reply.value.tree || {}, "");
      return out;
    });
  }

  function showFolders() {
    return api.call("getsyncfolders").then(function (reply) {
      var pending = [];
      fillRows($("folders").tBodies[0], reply.folders || [], function (row, f) {
        row.dataset.folderId = text(f.folderid);
        cell(row, f.name).className = "folder-name";
        cell(row, f.path);
        cell(row, folderStatus(f)).className = "folder-status";
        cell(row, peers(f));
        cell(row, speed(f.down_speed));
        cell(row, speed(f.up_speed));
        cell(row, size(f.size)).className = "folder-size";
        cell(row, f.files);
        var said = cell(row, problems(f));
        (f.warnings || []).forEach(function (w) {
          if (w.warning_type !== WARNING_LOCAL_CHANGES_KEPT) return;
          pending.push(keptFiles(f, w).then(function (files) {
            if (files.length) said.textContent += " (" + T.keptFiles + " " + files.join(", ") + ")";
          }, function () { /* the warning went meanwhile */ }));
        });
      });
      return Promise.all(pending);
    });
  }

  function showJobs() {
    return api.call("getsyncjobs").then(function (reply) {
      var jobs = reply.value && reply.value.jobs || [];
      fillRows($("jobs").tBodies[0], jobs, function (row, j) {
        cell(row, j.name);
        cell(row, j.path);
        cell(row, j.state);
        cell(row, peers(j));
        cell(row, speed(j.down_speed));
        cell(row, speed(j.up_speed));
        cell(row, size(j.size));
        cell(row, problems(j));
      });
    });
  }

  function showPause() {
    return api.call("pause").then(function (reply) {
      var value = reply.value || {};
      paused = (value.sources || []).length > 0;
      $("agent-status").textContent = paused ? T.paused : T.running;
      var button = $("pause-button");
      button.textContent = paused ? T.resume : T.pause;
      button.disabled = !value.allowed;
    });
  }

  function showCoreErrors() {
    return api.call("getcoreerrors").then(function (reply) {
      var box = $("core-errors");
      box.textContent = "";
      (reply.value || []).forEach(function (e) {
        var div = document.createElement("div");
        // An agent that names a console no one answers at (as the README's
        // examples do) keeps this one for as long as it runs: a notice.
        var notice = e.error === NO_CONSOLE_CONNECTION;
        div.className = notice ? "notice" : "";
        div.textContent = notice ? e.message + " " + T.noConsoleNotice : e.message;
        box.appendChild(div);
      });
    }, function () { /* not started yet */ });
  }

  // The settings view refreshes every few seconds: a field the user changed
  // since it was last filled keeps the user's value until it is sent.
  function fill(field, value) {
    var property = field.type === "checkbox" ? "checked" : "value";
    if (field.dataset.filled !== undefined && String(field[property]) !== field.dataset.filled) {
      return;
    }
    field[property] = value;
    field.dataset.filled = String(field[property]);
  }

  function sent(ids) {
    ids.forEach(function (id) { delete $(id).dataset.filled; });
  }

  function showSettings() {
    return Promise.all([api.call("settings"), api.call("getscheduler"),
                        api.call("getfoldersstoragepath")]).then(function (replies) {
      var s = replies[0].value || {};
      $("device-name").textContent = s.devicename || "Marlund Agent";
      fill($("devicename"), text(s.devicename));
      $("devicename").disabled = !s.mc_can_manage_name;
      fill($("dlrate"), text(s.dlrate));
      fill($("ulrate"), text(s.ulrate));
      $("dlrate").disabled = $("ulrate").disabled = !s.mc_can_manage_bandwidth_limit;
      fill($("show_notifications"), !!s.show_notifications);
      var schedules = $("schedules");
      schedules.textContent = "";
      ["Local", "Console"].forEach(function (name, i) {
        var schedule = (replies[1].value || [])[i] || {};
        var p = document.createElement("p");
        p.textContent = name + ": " + (schedule.enabled ? "on, " + (schedule.rules || []).length +
                                       " rules" : "off");
        schedules.appendChild(p);
      });
      var storage = replies[2].value || {};
      fill($("storage-path"), storage.path || storage.default_path || "");
      $("storage-path").disabled = !storage.can_manage;
    });
  }

  function showHistory() {
    return api.call("history", {length: 100}).then(function (reply) {
      fillRows($("history").tBodies[0], reply.value || [], function (row, e) {
        cell(row, new Date(e.timestamp * 1000).toLocaleString());
        cell(row, e.msg);
        cell(row, e.folder && e.folder.name);
      });
    });
  }

  function showLog() {
    return api.call("getlog").then(function (reply) {
      var lines = reply.lines || [];
      $("log").textContent = lines.slice(-500).join("\n");
    });
  }

  function showVersion() {
    return api.call("version").then(function (reply) { $("version").textContent = reply.value; });
  }

  var views = {folders: showFolders, jobs: showJobs, history: showHistory,
               settings: showSettings, log: showLog};

  function refresh() {
    return Promise.all([showPause(), showCoreErrors(), views[currentView]()])
      .catch(function (error) { console.warn("refresh: " + error.message); });
  }

  function selectView(name) {
    currentView = name;
    Array.prototype.forEach.call(document.querySelectorAll("nav button"), function (b) {
      b.classList.toggle("active", b.dataset.view === name);
    });
    Object.keys(views).forEach(function (v) { $("view-" + v).hidden = v !== name; });
    views[name]();
  }

  function onEvent(id, value) {
    if (id === EVENT_PAUSE_CHANGED) {
      showPause();
      showFolders();
    } else if (id === EVENT_DEVICE_NAME_CHANGED) {
      var name = value && value.value !== undefined ? value.value : value;
      if (name && typeof name === "object") name = name.new || name.name;
      showSettings();
      if (typeof name === "string") $("device-name").textContent = name;
    } else if (id === EVENT_TASK_RESULT) {
      var result = value && value.value || {};
      var done = pendingTasks[result.task_id];
      if (done) {
        delete pendingTasks[result.task_id];
        done(result.result || {});
      }
    }
  }

  function bind() {
    Array.prototype.forEach.call(document.querySelectorAll("nav button"), function (b) {
      b.addEventListener("click", function () { selectView(b.dataset.view); });
    });
    $("pause-button").addEventListener("click", function () {
      api.call("setpause", {value: paused ? "false" : "true"}).then(refresh, function (error) {
        $("agent-status").textContent = error.message;
      });
    });
    $("settings-form").addEventListener("submit", function (event) {
      event.preventDefault();
      var params = {show_notifications: $("show_notifications").checked ? "true" : "false"};
      if (!$("devicename").disabled) params.devicename = $("devicename").value;
      if (!$("dlrate").disabled) {
        params.dlrate = $("dlrate").value;
        params.ulrate = $("ulrate").value;
      }
      api.call("setsettings", params).then(function () {
        $("settings-result").textContent = T.saved;
        sent(["devicename", "dlrate", "ulrate", "show_notifications"]);
        showSettings();
      }, function (error) { $("settings-result").textContent = error.message; });
    });
    $("storage-form").addEventListener("submit", function (event) {
      event.preventDefault();
      api.call("setfoldersstoragepath", {path: $("storage-path").value}).then(function (reply) {
        if (reply.task_id) {
          $("storage-result").textContent = T.loading;
          pendingTasks[reply.task_id] = function (result) {
            $("storage-result").textContent = result.message || result.path || T.saved;
            sent(["storage-path"]);
          };
        } else {
          $("storage-result").textContent = reply.message || "";
          sent(["storage-path"]);
        }
      }, function (error) { $("storage-result").textContent = error.message; });
    });
    $("download-log").addEventListener("click", function (event) {
      event.preventDefault();
      window.location.href = api.url("downloadlog");
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    bind();
    api.fetchToken().then(function () {
      showVersion();
      showSettings();
      refresh();
      api.listen(onEvent);
      setInterval(refresh, 3000);
    }).catch(function (error) { $("agent-status").textContent = error.message; });
  });
})();
