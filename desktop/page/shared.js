  // Owns: the helpers every part of the page uses: $, el, the text and number
  // formats, files and Base64, the status line (notify); with api.js and
  // panels.js, the helpers below.
  // Uses: the globals of storage.js, designs.js and pictures.js.
  //   $(id)                     the element with that id
  //   el(tag, props, ...kids)   builds an element; props "class", "on<event>",
  //                             element properties, else attributes
  //   api, get, serviceReachable, signedOut
  //                             the service (api.js)
  //   failureText(error)        the text of anything caught, Error or not
  //   panel(title, {wide})      shows the dialog with a title; returns its body
  //   closed(body)              whether that panel was closed or replaced since
  //   notify(text, error, action)
  //                             a message at the bottom of the window, above any
  //                             open dialog; `action` {label, run} adds a button
  //                             (Undo)
  //   progress(title)           shows the progress bar: returns {step(done,
  //                             total), finish()}; while shown, busy() is true and
  //                             the library controls that would conflict are
  //                             disabled (register more with conflicting(element))
  //   activity(id, {...}), activityDone(id)
  //                             the strip of paid work under way (a labeling run,
  //                             collection labeling), in sight whatever is open
  //   familyKey(design), familiesOf(designs)
  //                             design families, named alike everywhere
  //   download(blob, name), toBase64(blob), fromBase64(text), hex(buffer),
  //   extension(name), stem(name), size(bytes), plural(n, one, many), pause(ms)
  const $ = (id) => document.getElementById(id);
  const dialog = $("panel");
  const storage = window.QuiltariumStorage;
  const decoder = window.QuiltariumDesigns;
  const pictures = window.QuiltariumPictures;
  const ROTATABLE = decoder.FORMATS;
  const DESIGN_FORMATS = new Set(decoder.FORMATS);
  // The largest file the service rotates, in bytes, as the build found it in the
  // service (the page's <meta name="quiltarium-rotation-limit">).
  const ROTATE_LIMIT = Number(document.querySelector('meta[name="quiltarium-rotation-limit"]').content);
  const FINGERPRINT = /^[0-9a-f]{64}$/;

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === "class") node.className = value;
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else if (key in node) node[key] = value;
      else node.setAttribute(key, value);
    }
    node.append(...children.filter((c) => c !== null && c !== undefined && c !== false));
    return node;
  }
  const failureText = (error) => String(error && error.message || error);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const extension = (name) => { const m = /\.([^./\\]+)$/.exec(name); return m ? m[1].toLowerCase() : ""; };
  const stem = (name) => name.replace(/\.[^./\\]+$/, "");
  // File sizes, written alike everywhere. Megabytes (of 1,048,576 bytes) have
  // two decimals and are rounded up, so a file even one byte over a limit never
  // shows the limit's own figure: 8,388,608 bytes is "8.00 MB", one byte more
  // "8.01 MB".
  function size(bytes) {
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${(Math.ceil(bytes * 100 / 1048576) / 100).toFixed(2)} MB`;
  }
  const NUMBER = new Intl.NumberFormat("en");
  const plural = (n, one, many) => `${NUMBER.format(n)} ${n === 1 ? one : many}`;
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");

  function toBase64(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
      reader.onerror = () => reject(reader.error || new Error("The file could not be read."));
      reader.readAsDataURL(blob);
    });
  }
  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = el("a", {href: url, download: name});
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // Messages: while a modal dialog is open (this page's panel or another
  // feature's) the status element moves into the topmost one, so that no dialog
  // covers a message and the message stays readable (the rest of the page is
  // inert behind a modal dialog).
  let statusTimer = 0;
  const status = $("status");
  function raiseStatus() {
    const home = [...document.querySelectorAll("dialog:modal")].pop() || document.body;
    if (status.parentNode !== home) home.append(status);
  }
  document.addEventListener("close", () => setTimeout(raiseStatus), true);
  function notify(text, error = false, action = null) {
    status.replaceChildren(text);
    if (action) {
      status.append(el("button", {type: "button", onclick: () => {
        clearTimeout(statusTimer);
        status.className = "";
        action.run();
      }}, action.label));
    }
    status.className = "shown" + (error ? " error" : "");
    status.setAttribute("role", error ? "alert" : "status");
    raiseStatus();
    clearTimeout(statusTimer);
    statusTimer = setTimeout(() => { status.className = ""; }, action ? 15000 : error ? 12000 : 5000);
  }
