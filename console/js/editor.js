// Editing a set as a key/value table or as YAML text, creating one, and
// importing an environment file by drag and drop. YAML text and dropped
// files are read by the service's own reader (POST /preview, the reader of
// `quelto import`); nothing is stored until Save, which sends If-Match (or
// If-None-Match: * for a new set) so a change made meanwhile is shown as a
// conflict instead of being overwritten.
import { call, preview, setPath } from "./api.js";
import { diffMaps, diffView } from "./diff.js";
import { clearNotice, h, notice, show } from "./dom.js";

const NAME_RULE = /^[A-Za-z0-9_-]+$/;

function keyValueTable(initial, order) {
  const body = h("tbody");
  const addRow = (key = "", value = "") => {
    const keyInput = h("input", { type: "text", value: key, class: "key", "aria-label": "Key", spellcheck: "false" });
    const valueInput = h("textarea", { class: "value", rows: Math.min(6, value.split("\n").length), "aria-label": "Value", spellcheck: "false" });
    valueInput.value = value;
    const row = h("tr", {},
      h("td", {}, keyInput), h("td", {}, valueInput),
      h("td", {}, h("button", {
        type: "button", class: "quiet", "aria-label": "Remove this key",
        onclick: () => { row.remove(); },
      }, "Remove")));
    body.append(row);
    return keyInput;
  };
  for (const key of order) addRow(key, initial[key]);
  const table = h("table", { class: "edit", id: "edit-table" },
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Key"), h("th", { scope: "col" }, "Value"), h("th", { scope: "col" }, h("span", { class: "sr" }, "Remove")))),
    body);
  return {
    element: h("div", {},
      h("div", { class: "scroll" }, table),
      h("button", { type: "button", id: "add-key", onclick: () => addRow().focus() }, "Add key")),
    // The map, or an error naming the first bad row.
    read() {
      const map = {};
      for (const row of body.rows) {
        const key = row.querySelector(".key").value;
        const value = row.querySelector(".value").value;
        if (key === "" && value === "") continue;
        if (key === "") throw new Error("A key is empty");
        if (Object.hasOwn(map, key)) throw new Error(`The key "${key}" is there twice`);
        map[key] = value;
      }
      return map;
    },
    replace(map, keys) {
      body.replaceChildren();
      for (const key of keys) addRow(key, map[key]);
    },
  };
}

// The editor for `name` (null: a new set) over `current` (a set record).
function editor({ name, current, text }) {
  let mode = "table";
  const table = keyValueTable(current.key_values || {}, text.keys);
  const yaml = h("textarea", { id: "edit-yaml", class: "yaml-text", rows: 14, spellcheck: "false", "aria-label": "YAML text" });
  yaml.value = text.yaml;
  const yamlPane = h("div", { hidden: true },
    h("p", { class: "hint" }, "Checked by the service's own reader, the one ", h("code", {}, "quelto import"), " uses: one flat mapping of texts."),
    yaml);
  const nameInput = name ? null : h("input", { id: "set-name", required: true, pattern: "[A-Za-z0-9_-]+", spellcheck: "false", autocomplete: "off" });

  // The map being edited, read from whichever pane is shown.
  async function content() {
    if (mode === "table") return table.read();
    return (await preview(yaml.value)).key_values || {};
  }

  const tabs = ["table", "yaml"].map((m) => h("button", {
    type: "button", role: "tab", id: `tab-${m}`, "aria-selected": String(m === mode),
    onclick: async () => {
      if (m === mode) return;
      clearNotice();
      try {
        if (m === "yaml") {
          yaml.value = (await preview(table.read())).yaml;
        } else {
          const read = await preview(yaml.value);
          table.replace(read.key_values || {}, read.keys);
        }
      } catch (e) {
        notice(e.message);
        return;
      }
      mode = m;
      for (const t of tabs) t.setAttribute("aria-selected", String(t.id === `tab-${m}`));
      table.element.hidden = m !== "table";
      yamlPane.hidden = m !== "yaml";
    },
  }, m === "table" ? "Table" : "YAML"));

  async function importFile(file) {
    clearNotice();
    if (file.size > 16 << 20) return notice(`${file.name} is larger than 16 MiB`);
    try {
      const read = await preview(await file.text());
      table.replace(read.key_values || {}, read.keys);
      yaml.value = read.yaml;
      notice(`Read ${read.keys.length} keys from ${file.name}; check them and save.`, "info");
    } catch (e) {
      notice(`${file.name}: ${e.message}`);
    }
  }
  const fileInput = h("input", { type: "file", id: "import-file", accept: ".env,.yaml,.yml,.txt,text/plain", onchange: (e) => e.target.files[0] && importFile(e.target.files[0]) });
  const drop = h("div", { class: "drop", id: "drop-zone" },
    "Drop a .env or YAML file here, or ", h("label", { class: "link" }, "choose one", fileInput), ".");
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    const file = e.dataTransfer?.files?.[0];
    if (file) importFile(file);
  });

  const save = h("button", { type: "submit", id: "save" }, name ? "Save" : "Create");
  const form = h("form", {
    onsubmit: async (e) => {
      e.preventDefault();
      clearNotice();
      const setName = name || nameInput.value.trim();
      if (!NAME_RULE.test(setName)) return notice("Name must be alphanumeric and not contain any spaces.");
      let map;
      try {
        map = await content();
      } catch (err) {
        return notice(err.message);
      }
      save.disabled = true;
      try {
        const condition = name ? { "If-Match": `"${current.hash}"` } : { "If-None-Match": "*" };
        await call("POST", "/configsets", { body: { name: setName, key_values: map }, headers: condition });
        location.hash = `#/sets/${setName}`;
      } catch (err) {
        if (err.status === 412 && name) return showConflict(name, map);
        if (err.status === 412) return notice(`A set named "${setName}" exists already.`);
        notice(err.message);
      } finally {
        save.disabled = false;
      }
    },
  },
  nameInput ? [h("label", { for: "set-name" }, "Name"), nameInput, h("p", { class: "hint" }, "Letters, digits, - and _.")] : null,
  h("div", { role: "tablist", class: "tabs", "aria-label": "Edit as" }, tabs),
  table.element, yamlPane,
  drop,
  h("div", { class: "actions" },
    h("a", { class: "button quiet", href: name ? `#/sets/${name}` : "#/sets" }, "Cancel"), save));
  return form;
}

// Someone saved the set after this editor read it: show what they changed
// against what is being saved, and let the user choose.
async function showConflict(name, mine) {
  const theirs = await call("GET", setPath(name));
  const order = (await preview({ ...theirs.key_values, ...mine })).keys;
  notice(`"${name}" was changed by someone else after you opened it; nothing was saved.`);
  show(
    h("h1", { tabindex: "-1" }, `Conflict saving ${name}`),
    h("p", {}, "Their version is the one stored now. Your changes compared with it:"),
    diffView(diffMaps(theirs.key_values, mine, order), { beforeLabel: "Stored now", afterLabel: "Yours" }),
    h("div", { class: "actions" },
      h("button", {
        type: "button", id: "discard-mine",
        onclick: () => { location.hash = `#/sets/${name}`; },
      }, "Discard mine"),
      h("button", {
        type: "button", id: "edit-again",
        onclick: () => { window.dispatchEvent(new HashChangeEvent("hashchange")); },
      }, "Edit theirs again"),
      h("button", {
        type: "button", class: "danger", id: "overwrite",
        onclick: async () => {
          try {
            await call("POST", "/configsets", {
              body: { name, key_values: mine }, headers: { "If-Match": `"${theirs.hash}"` },
            });
            location.hash = `#/sets/${name}`;
          } catch (err) {
            if (err.status === 412) return showConflict(name, mine);
            notice(err.message);
          }
        },
      }, "Save mine over theirs")));
  document.querySelector("main h1").focus();
}

export async function editView(name) {
  const current = await call("GET", setPath(name));
  const text = await preview(current.key_values || {});
  return [
    h("h1", { tabindex: "-1" }, `Edit ${name}`),
    current.state === "locked" ? h("p", { class: "hint warn" }, "This set is locked: saving is refused until it is unlocked.") : null,
    editor({ name, current, text }),
  ];
}

export async function newView() {
  const text = await preview({});
  return [h("h1", { tabindex: "-1" }, "New config set"), editor({ name: null, current: { key_values: {} }, text })];
}
