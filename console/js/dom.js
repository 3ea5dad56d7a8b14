// Building the page from data without ever parsing data as HTML.

// h("tr", {class: "x", onclick: f}, child, "text", [more])
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on")) el.addEventListener(name.slice(2), value);
    else if (name === "class") el.className = value;
    else if (name in el && typeof value !== "string") el[name] = value;
    else el.setAttribute(name, value === true ? "" : value);
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

export function show(...children) {
  const main = document.getElementById("main");
  main.replaceChildren(...children.flat(Infinity).filter(Boolean));
}

export function notice(message, kind = "error") {
  const el = document.getElementById("notice");
  el.textContent = message;
  el.className = kind;
  el.hidden = !message;
}

export function clearNotice() {
  notice("");
}

// A button that copies `text()` to the clipboard and says so.
export function copyButton(label, text) {
  return h("button", {
    type: "button", class: "quiet", "aria-label": label,
    onclick: async (e) => {
      const button = e.currentTarget;
      try {
        await navigator.clipboard.writeText(typeof text === "function" ? text() : text);
        button.textContent = "Copied";
      } catch {
        button.textContent = "Copy failed";
      }
      setTimeout(() => { button.textContent = "Copy"; }, 1500);
    },
  }, "Copy");
}

// A modal confirmation; resolves true when confirmed. With `typed`, the
// confirm button stays disabled until that exact text is typed.
export function confirmDialog({ title, message, action, typed, danger }) {
  return new Promise((resolve) => {
    const input = typed
      ? h("input", { type: "text", autocomplete: "off", spellcheck: "false", "aria-label": `Type ${typed} to confirm` })
      : null;
    const ok = h("button", { type: "submit", class: danger ? "danger" : "", disabled: !!typed }, action);
    const dialog = h("dialog", { class: "confirm", "aria-labelledby": "confirm-title" },
      h("form", { method: "dialog" },
        h("h2", { id: "confirm-title" }, title),
        h("p", {}, message),
        typed ? h("label", {}, "Type ", h("code", {}, typed), " to confirm", input) : null,
        h("div", { class: "actions" },
          h("button", { type: "button", value: "cancel", onclick: () => dialog.close("cancel") }, "Cancel"),
          ok)));
    if (input) input.addEventListener("input", () => { ok.disabled = input.value !== typed; });
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(dialog.returnValue === "confirm");
    });
    ok.value = "confirm";
    document.body.append(dialog);
    dialog.showModal();
    (input || ok).focus();
  });
}

export function formatTime(text) {
  if (!text) return "";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}
