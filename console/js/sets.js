// The list of config sets and one set: its keys in YAML order with values
// masked until revealed, its YAML text and hash, and its actions.
import { actorName, call, credentialNames, preview, setPath } from "./api.js";
import { confirmDialog, copyButton, formatTime, h, notice } from "./dom.js";

// Each row's last change is read when the row comes near the view, at most
// four requests at a time, so a long list stays light. A row that leaves the
// view before its turn waits until it comes back.
function lastChanges(names) {
  const jobs = new Map();  // row → its cells, until its request starts
  const queued = new Set();  // rows near the view, in the order they came
  let running = 0;

  function fill(row, [when, who], latest, error) {
    row.removeAttribute("aria-busy");
    if (error) {
      when.append(h("span", { class: "hint", title: error.message }, "not available"));
    } else if (latest) {
      when.append(h("time", { datetime: latest.time }, formatTime(latest.time)), ` (${latest.action})`);
      who.append(actorName(names, latest.actor));
    }
    // No history (kept 0 versions) leaves the columns empty.
  }

  function pump() {
    for (const row of queued) {
      if (running >= 4) return;
      queued.delete(row);
      const cells = jobs.get(row);
      jobs.delete(row);
      observer.unobserve(row);
      if (!row.isConnected) continue;  // the page was left
      running++;
      call("GET", `${setPath(row.dataset.name)}/versions?limit=1`)
        .then(([latest]) => fill(row, cells, latest), (e) => fill(row, cells, null, e))
        .finally(() => { running--; pump(); });
    }
  }

  const observer = new IntersectionObserver((entries) => {
    for (const { target, isIntersecting } of entries) {
      if (!jobs.has(target)) continue;
      if (!target.isConnected) {  // the page was left
        observer.unobserve(target);
        jobs.delete(target);
        queued.delete(target);
      } else if (isIntersecting) queued.add(target);
      else queued.delete(target);
    }
    pump();
  }, { rootMargin: "300px 0px" });

  return (row, cells) => {
    row.setAttribute("aria-busy", "true");
    jobs.set(row, cells);
    observer.observe(row);
  };
}

export async function setsView() {
  const [sets, names] = await Promise.all([call("GET", "/configsets"), credentialNames()]);
  sets.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const later = lastChanges(names);
  const rows = sets.map((s) => {
    const cells = [h("td"), h("td")];
    const row = h("tr", { "data-name": s.name },
      h("th", { scope: "row" }, h("a", { href: `#/sets/${s.name}` }, s.name)),
      h("td", {}, stateBadge(s.state)),
      h("td", { class: "num" }, Object.keys(s.key_values || {}).length),
      cells);
    later(row, cells);
    return row;
  });
  return [
    h("div", { class: "heading" },
      h("h1", { tabindex: "-1" }, "Config sets"),
      h("a", { class: "button", href: "#/new" }, "New set")),
    sets.length === 0
      ? h("p", {}, "No config sets yet. Create one, or import an environment file.")
      : h("div", { class: "scroll" }, h("table", { class: "list", id: "sets" },
        h("thead", {}, h("tr", {},
          ["Name", "State", "Keys", "Last change", "By"].map((t) => h("th", { scope: "col" }, t)))),
        h("tbody", {}, rows))),
  ];
}

export function stateBadge(state) {
  return h("span", { class: `badge ${state}` }, state === "locked" ? "🔒 locked" : state);
}

function valueCell(value) {
  const text = h("span", { class: "value masked", "aria-label": "hidden value" }, "••••••••");
  let shown = false;
  const reveal = h("button", {
    type: "button", class: "quiet reveal", "aria-pressed": "false",
    onclick: () => {
      shown = !shown;
      text.textContent = shown ? value : "••••••••";
      text.classList.toggle("masked", !shown);
      text.setAttribute("aria-label", shown ? "value" : "hidden value");
      reveal.textContent = shown ? "Hide" : "Reveal";
      reveal.setAttribute("aria-pressed", String(shown));
    },
  }, "Reveal");
  return [h("td", {}, text), h("td", { class: "row-actions" }, reveal, copyButton("Copy value", value))];
}

export async function setView(name) {
  const set = await call("GET", setPath(name));
  const text = await preview(set.key_values || {});
  const locked = set.state === "locked";
  const keyRows = text.keys.map((key) =>
    h("tr", {}, h("th", { scope: "row" }, h("code", {}, key)), valueCell(set.key_values[key])));

  const lockButton = h("button", {
    type: "button",
    onclick: async () => {
      const to = locked ? "writable" : "locked";
      const ok = await confirmDialog({
        title: locked ? `Unlock ${name}?` : `Lock ${name}?`,
        message: locked
          ? `Changes to "${name}" will be accepted again.`
          : `Imports and edits of "${name}" will be refused until it is unlocked.`,
        action: locked ? `Unlock ${name}` : `Lock ${name}`,
      });
      if (!ok) return;
      try {
        await call("POST", `${setPath(name)}/locking`, { body: { state: to } });
        window.dispatchEvent(new HashChangeEvent("hashchange"));
      } catch (e) {
        notice(e.message);
      }
    },
  }, locked ? "Unlock" : "Lock");

  const deleteButton = h("button", {
    type: "button", class: "danger",
    onclick: async () => {
      const ok = await confirmDialog({
        title: `Delete ${name}?`,
        message: `The set "${name}" and its keys are removed for every client. Its history is kept.`,
        action: "Delete", typed: name, danger: true,
      });
      if (!ok) return;
      try {
        await call("DELETE", setPath(name));
        location.hash = "#/sets";
      } catch (e) {
        notice(e.message);
      }
    },
  }, "Delete");

  return [
    h("div", { class: "heading" },
      h("h1", { tabindex: "-1" }, name), stateBadge(set.state)),
    h("div", { class: "toolbar" },
      locked ? h("span", { class: "hint" }, "Locked: unlock to edit.")
        : h("a", { class: "button", href: `#/sets/${name}/edit` }, "Edit"),
      h("a", { class: "button", href: `#/sets/${name}/history` }, "History"),
      lockButton, deleteButton),
    h("dl", { class: "facts" },
      h("dt", {}, "Keys"), h("dd", {}, String(text.keys.length)),
      h("dt", {}, "Hash"), h("dd", {}, h("code", { id: "hash" }, set.hash), " ", copyButton("Copy hash", set.hash))),
    text.keys.length === 0 ? h("p", {}, "This set holds no keys.")
      : h("div", { class: "scroll" }, h("table", { class: "keys", id: "keys" },
        h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Key"), h("th", { scope: "col" }, "Value"), h("th", { scope: "col" }, h("span", { class: "sr" }, "Actions")))),
        h("tbody", {}, keyRows))),
    h("details", { class: "yaml" },
      h("summary", {}, "YAML text (shows every value)"),
      h("p", { class: "hint" }, "The canonical text whose SHA-256 is the hash, as ", h("code", {}, `quelto env ${name} --env-output yaml`), " prints it."),
      h("pre", { id: "yaml" }, text.yaml),
      copyButton("Copy YAML text", text.yaml)),
  ];
}
