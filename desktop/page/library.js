  // Owns: the library view: loading, sorting, searching (searchWords,
  // matchesWords, which the labeling drawer shares), rendering, choosing,
  // adding files and folders, removing and downloading designs, missing pictures.
  // Uses: shared.js, panels.js, labels.js; details.js and rotation.js for the
  // actions of a design; QuiltariumStorage, QuiltariumDesigns (the service's
  // drawings), QuiltariumPictures.
  let database = null;
  function library() {
    if (!database) {
      database = storage.open().then((db) => {
        // Let a newer version of the page upgrade the database; reopen on next use.
        db.onversionchange = () => { db.close(); database = null; };
        db.onclose = () => { database = null; };
        return db;
      }, (error) => { database = null; throw error; });
    }
    return database;
  }

  let designs = [];
  let byId = new Map();
  const chosen = new Set();  // the designs ticked in the library
  const FORMAT_LIST = "DST, EXP, JEF, PEC and PES";
  const SORT_KEY = "quiltarium-sort";
  const libraryListeners = [];  // told after every change of the library

  const pictureUrl = (d) => (typeof d.picture === "string" && /^data:image\/(webp|png);base64,/.test(d.picture) ? d.picture : null);

  async function loadLibrary() {
    try {
      const saved = await storage.read(await library(), {lazy: true});
      designs = saved ? saved.designs : [];
    } catch (error) {
      $("summary").textContent = "The library could not be opened: " + failureText(error);
      return;
    }
    byId = new Map(designs.map((d) => [d.id, d]));
    for (const id of chosen) if (!byId.has(id)) chosen.delete(id);
    render();
    for (const listener of libraryListeners) listener();
  }

  const millimetres = (units) => (units / 10).toFixed(1);
  const dimensions = (f) => `${millimetres(f.width)} × ${millimetres(f.height)} mm`;

  // The orders of the library: families, and the designs inside a family after
  // its original.
  const newest = (f) => Math.max(...f.designs.map((d) => d.added || 0));
  const largest = (f) => Math.max(...f.designs.map((d) => d.size || 0));
  const SORTS = {
    name: {designs: byName, families: byFamilyName},
    date: {designs: (a, b) => (b.added || 0) - (a.added || 0), families: (a, b) => newest(b) - newest(a)},
    format: {designs: (a, b) => a.format.localeCompare(b.format), families: (a, b) => a.designs[0].format.localeCompare(b.designs[0].format)},
    size: {designs: (a, b) => (b.size || 0) - (a.size || 0), families: (a, b) => largest(b) - largest(a)},
  };
  let sortBy = SORTS[localStorage.getItem(SORT_KEY)] ? localStorage.getItem(SORT_KEY) : "name";

  // A search finds the designs that hold every word of the query somewhere in
  // their name, format or label, in any order and letter case: "hopea pes" finds
  // hopea.pes. The drawer of the labeling run searches alike.
  const searchWords = (query) => String(query).toLowerCase().split(/\s+/).filter(Boolean);
  function matchesWords(d, words) {
    if (!words.length) return true;
    const text = [d.name, d.format, d.label ? labelText(d.label) : ""].join("\n").toLowerCase();
    return words.every((word) => text.includes(word));
  }

  function designRow(d) {
    const f = d.figures;
    const url = pictureUrl(d);
    // A file over the rotation limit says so before Rotate is pressed.
    const tooLarge = ROTATABLE.includes(d.format) && d.size > ROTATE_LIMIT ? rotationRefusal(d) : null;
    return el("li", {"data-id": d.id, class: chosen.has(d.id) ? "chosen" : ""},
      el("input", {type: "checkbox", class: "select", "aria-label": `Select ${d.name}`, checked: chosen.has(d.id),
        onchange: (event) => choose([d.id], event.target.checked)}),
      url
        ? el("button", {type: "button", class: "picture", "aria-label": `Details of ${d.name}`, title: "Show details", onclick: () => detailsPanel(d)},
          el("img", {src: url, alt: "", loading: "lazy", decoding: "async", width: 64, height: 64}))
        : el("span", {class: "picture none", title: d.unreadable || ""},
          DESIGN_FORMATS.has(d.format) && !f && !d.unreadable ? "Picture coming…" : "No picture"),
      el("div", {class: "info"},
        el("div", {class: "title"},
          el("span", {class: "badge"}, d.format.toUpperCase()),
          el("span", {class: "name", title: d.name}, d.name)),
        el("div", {class: "measures"},
          f ? el("span", {class: "size", title: `Added ${new Date(d.added).toLocaleString()}`}, dimensions(f)) : null,
          el("span", {class: "figures"}, f ? `${plural(f.stitches, "stitch", "stitches")} · ${plural(f.colors, "colour", "colours")} · ${size(d.size)}` : size(d.size))),
        !f && d.unreadable ? el("span", {class: "unreadable note"}, `No picture: ${d.unreadable}`) : null,
        d.label ? el("span", {class: "label"}, el("span", {class: "label-chip", title: labelOrigin(d.label)}, labelText(d.label))) : null,
        tooLarge ? el("span", {class: "limit"}, tooLarge) : null,
        el("span", {class: "row-actions"},
          f ? el("button", {type: "button", "aria-label": `Details of ${d.name}`, onclick: () => detailsPanel(d)}, "Details") : null,
          ROTATABLE.includes(d.format) ? el("button", {type: "button", title: tooLarge || "Rotate or mirror this design", "aria-label": `Rotate or mirror ${d.name}`,
            disabled: !!tooLarge, onclick: () => rotateFromLibrary(d)}, "Rotate…") : null,
          el("button", {type: "button", title: "Download this file", "aria-label": `Download ${d.name}`, onclick: () => downloadDesign(d)}, "Download"),
          el("button", {type: "button", class: "danger", title: "Remove from the library (you can undo it)", "aria-label": `Remove ${d.name}`, "data-conflicting": "", disabled: busy(), onclick: () => removeDesigns([d.id])}, "Remove"))));
  }

  function familyCard(f) {
    const ids = f.designs.map((d) => d.id);
    const picked = ids.filter((id) => chosen.has(id)).length;
    const labels = f.designs.filter((d) => d.label).length;
    return el("section", {class: "family", "data-family": f.key},
      el("div", {class: "family-head"},
        el("input", {type: "checkbox", class: "select", "aria-label": `Select the family ${f.name}`,
          checked: picked === ids.length, indeterminate: picked > 0 && picked < ids.length,
          onchange: (event) => choose(ids, event.target.checked)}),
        el("div", {},
          el("h3", {title: f.name}, f.name),
          el("div", {class: "meta"}, `${plural(ids.length, "file", "files")} · ` +
            [...new Set(f.designs.map((d) => d.format.toUpperCase()))].join(", ") +
            (labels ? ` · ${labels === ids.length ? "labeled" : `${labels} of ${ids.length} labeled`}` : "")))),
      el("ul", {}, ...f.designs.map(designRow)));
  }

  // Draws the library again after a short while, and no more often than drawing
  // it takes, so that a large library stays responsive while labels arrive.
  let renderTimer = 0, renderCost = 0;
  function renderSoon() {
    if (renderTimer) return;
    renderTimer = setTimeout(() => {
      renderTimer = 0;
      const began = performance.now();
      render();
      for (const listener of libraryListeners) listener();
      renderCost = performance.now() - began;
    }, Math.max(150, 2 * renderCost));
  }

  function shownDesigns() {
    const words = searchWords($("search").value);
    return words.length ? designs.filter((d) => matchesWords(d, words)) : designs;
  }

  function render() {
    const query = $("search").value.trim();
    const sort = SORTS[sortBy];
    const shown = shownDesigns();
    const families = familiesOf(shown, sort.designs).sort((a, b) => sort.families(a, b) || byFamilyName(a, b));
    const count = designs.length;
    const familyCount = new Set(designs.map(familyKey)).size;
    const labelCount = designs.filter((d) => d.label).length;
    $("summary").textContent = count === 0 ? "" :
      `${plural(count, "design file", "design files")} in ${plural(familyCount, "family", "families")}` +
      (labelCount ? ` · ${NUMBER.format(labelCount)} labeled` : "") +
      (query ? ` · ${NUMBER.format(shown.length)} matching “${query.toLowerCase()}”` : "");
    $("empty").classList.toggle("hidden", count !== 0);
    $("no-match").classList.toggle("hidden", !(count !== 0 && query && shown.length === 0));
    $("no-match").querySelector(".no-match-text").textContent = `No designs match “${query}”.`;
    $("families").replaceChildren(...families.map(familyCard));
    $("selection-all").disabled = shown.length === 0;
    showSelection();
  }

  // ---- choosing designs for the actions on many at once

  function choose(ids, on) {
    for (const id of ids) if (on) chosen.add(id); else chosen.delete(id);
    // Only the rows and cards concerned change: a large library is not drawn again.
    const cards = new Set();
    for (const id of ids) {
      const row = $("families").querySelector(`li[data-id="${id}"]`);
      if (!row) continue;
      row.classList.toggle("chosen", on);
      row.querySelector("input.select").checked = on;
      cards.add(row.closest(".family"));
    }
    for (const card of cards) {
      const boxes = [...card.querySelectorAll("li input.select")];
      const picked = boxes.filter((b) => b.checked).length;
      const all = card.querySelector(".family-head input.select");
      all.checked = picked === boxes.length;
      all.indeterminate = picked > 0 && picked < boxes.length;
    }
    showSelection();
  }

  function showSelection() {
    const bar = $("selection");
    bar.classList.toggle("hidden", chosen.size === 0);
    $("selection-count").textContent = `${plural(chosen.size, "design", "designs")} selected`;
    const rotatable = [...chosen].some((id) => byId.has(id) && ROTATABLE.includes(byId.get(id).format));
    $("selection-rotate").disabled = !rotatable;
  }

  $("selection-all").addEventListener("click", () => { for (const d of shownDesigns()) chosen.add(d.id); render(); });
  $("selection-clear").addEventListener("click", () => { chosen.clear(); render(); });
  $("selection-remove").addEventListener("click", () => removeDesigns([...chosen]));
  $("selection-rotate").addEventListener("click", () => rotateMany([...chosen].map((id) => byId.get(id)).filter(Boolean)));
  $("sort").value = sortBy;
  $("sort").addEventListener("change", () => {
    sortBy = SORTS[$("sort").value] ? $("sort").value : "name";
    try { localStorage.setItem(SORT_KEY, sortBy); } catch { /* the order is kept for this visit */ }
    render();
  });

  // Reads one file for the library: its record and asset, or the reason it is
  // not a design Quiltarium can keep. `digest` is the file's SHA-256 when the
  // caller has it already.
  async function prepareDesign(name, bytes, {added = Date.now(), family, digest} = {}) {
    const format = extension(name);
    if (!DESIGN_FORMATS.has(format)) {
      return {refused: format ? `Quiltarium reads ${FORMAT_LIST} designs, not .${format} files` : `it has no file extension; Quiltarium reads ${FORMAT_LIST} designs`};
    }
    const unreadable = (why) => ({refused: `cannot be read as ${format.toUpperCase()}: ${why}`});
    const plainly = decoder.foreign(format, bytes);
    if (plainly) return unreadable(plainly);
    let decoded;
    try {
      decoded = await decoder.read(format, bytes);
    } catch (error) {
      if (!(error instanceof decoder.DesignError)) throw error;
      // The reader's reason, without the format it names first.
      const prefix = `${format.toUpperCase()}: `;
      return unreadable(error.message.startsWith(prefix) ? error.message.slice(prefix.length) : error.message);
    }
    if (!decoded.figures.stitches) return unreadable("it holds no stitches");
    const id = hex(await (digest || crypto.subtle.digest("SHA-256", bytes)));
    const design = {id, name, format, size: bytes.length, added, family: family || stem(name).toLowerCase(),
      picture: pictures.picture(decoded), figures: decoded.figures, colorsApproximate: decoded.colorsApproximate,
      pesVersion: decoded.version};
    return {entry: {
      design,
      asset: {id, size: bytes.length, data: new Blob([bytes], {type: "application/octet-stream"})},
    }};
  }

  // Files are read and fingerprinted a few at a time, so that the waits for the
  // disk and for the digests overlap.
  const BATCH = 16;

  function refusalText(refused) {
    const shown = refused.slice(0, 5).map(([name, why]) => `${name}: ${why}.`);
    if (refused.length > 5) shown.push(`${refused.length - 5} more ${refused.length - 5 === 1 ? "file was" : "files were"} not added for the same kind of reason.`);
    return `Not added: ${shown.join(" ")}`;
  }

  // `leftOut`: the files of a chosen folder that are not designs, which the
  // message counts instead of naming each.
  async function addFiles(files, leftOut = 0) {
    if (busy()) { notify("Please wait until the work in progress is finished.", true); return; }
    const job = progress("Adding designs");
    const entries = [], refused = [];
    let twins = 0;  // files with the same content as another file of this batch
    let added = 0;
    const ids = new Set();
    try {
      for (let from = 0; from < files.length; from += BATCH) {
        job.step(from, files.length);
        const batch = files.slice(from, from + BATCH);
        const contents = await Promise.all(batch.map(async (file) => {
          if (!DESIGN_FORMATS.has(extension(file.name))) return {file};
          const bytes = new Uint8Array(await file.arrayBuffer());
          return {file, bytes, digest: crypto.subtle.digest("SHA-256", bytes)};
        }));
        for (const {file, bytes, digest} of contents) {
          const {entry, refused: why} = await prepareDesign(file.name, bytes || new Uint8Array(0), {digest});
          if (why) { refused.push([file.name, why]); continue; }
          if (ids.has(entry.design.id)) { twins++; continue; }
          ids.add(entry.design.id);
          entries.push(entry);
        }
      }
      job.step(files.length, files.length);
      if (entries.length) added = await storage.add(await library(), entries);
    } catch (error) {
      job.finish();
      notify("The designs could not be added: " + failureText(error), true);
      return;
    }
    job.finish();
    await loadLibrary();
    const parts = [`${added} ${added === 1 ? "design" : "designs"} added.`];
    const present = entries.length - added + twins;
    if (present) parts.push(`${present} already in the library.`);
    if (refused.length) parts.push(refusalText(refused));
    if (leftOut) parts.push(`${plural(leftOut, "other file", "other files")} of the folder ${leftOut === 1 ? "is" : "are"} not ${FORMAT_LIST} ${leftOut === 1 ? "design" : "designs"} and ${leftOut === 1 ? "was" : "were"} left out.`);
    notify(parts.join(" "), refused.length > 0);
  }

  // A folder with its sub-folders: only the files of the five design formats
  // are read.
  function addFolder(files) {
    const kept = files.filter((file) => DESIGN_FORMATS.has(extension(file.name)));
    if (!kept.length) {
      notify(files.length ? `The folder holds no ${FORMAT_LIST} designs.` : "The folder is empty.", true);
      return;
    }
    addFiles(kept, files.length - kept.length);
  }

  // Designs kept by an earlier version of the page have no picture yet: each is
  // made once and stored with the design.
  async function makeMissingPictures() {
    const missing = designs.filter((d) => !d.figures && DESIGN_FORMATS.has(d.format));
    if (!missing.length || busy()) return;
    const job = progress("Making pictures");
    const made = [];
    try {
      const db = await library();
      for (let i = 0; i < missing.length; i++) {
        job.step(i, missing.length);
        const d = missing[i];
        try {
          const decoded = await decoder.read(d.format, new Uint8Array(await (await storage.asset(db, d.id)).arrayBuffer()));
          made.push({id: d.id, picture: pictures.picture(decoded), figures: decoded.figures,
            colorsApproximate: decoded.colorsApproximate, pesVersion: decoded.version});
        } catch (error) {
          // Kept as it is: shown without a picture, with the reader's reason.
          if (error instanceof decoder.DesignError && error.message !== d.unreadable) {
            made.push({id: d.id, unreadable: error.message});
          }
        }
      }
      if (made.length) await storage.update(db, made);
    } catch (error) {
      notify("The pictures of your designs could not be made: " + failureText(error), true);
    } finally {
      job.finish();
    }
    if (made.length) await loadLibrary();
  }

  async function downloadDesign(d) {
    try { download(await storage.asset(await library(), d.id), d.name); }
    catch (error) { notify(error.message, true); }
  }

  // Removes designs at once and offers to put them back: what a removal takes
  // (the records with their labels, and the files) is held until the message
  // with its Undo goes away.
  async function removeDesigns(ids) {
    if (busy() || !ids.length) return;
    const removed = [];
    try {
      const db = await library();
      for (const id of ids) {
        const design = byId.get(id);
        if (design) removed.push({design, asset: {id, size: design.size, data: await storage.asset(db, id)}});
      }
      await storage.remove(db, removed.map((e) => e.design.id));
    } catch (error) {
      notify("The designs could not be removed: " + failureText(error), true);
      return;
    }
    for (const id of ids) chosen.delete(id);
    await loadLibrary();
    const what = removed.length === 1 ? removed[0].design.name : plural(removed.length, "design", "designs");
    notify(`Removed ${what}.`, false, {label: "Undo", run: () => { putBack(removed, what); }});
  }

  async function putBack(removed, what) {
    try {
      await storage.add(await library(), removed);
    } catch (error) {
      notify(`${what} could not be put back: ` + failureText(error), true);
      return;
    }
    await loadLibrary();
    notify(`Put back ${what}.`);
  }

  $("add-files").accept = [...DESIGN_FORMATS].map((f) => "." + f).join(",");
  conflicting($("add"));
  $("add").addEventListener("click", () => $("add-files").click());
  $("add-files").addEventListener("change", (event) => {
    const files = [...event.target.files];
    event.target.value = "";
    if (files.length) addFiles(files);
  });
  conflicting($("add-folder"));
  $("add-folder").addEventListener("click", () => $("add-folder-files").click());
  $("add-folder-files").addEventListener("change", (event) => {
    const files = [...event.target.files];
    event.target.value = "";
    addFolder(files);
  });
  $("search").addEventListener("input", render);
  $("clear-search").addEventListener("click", () => { $("search").value = ""; render(); $("search").focus(); });

  const main = $("library");
  main.addEventListener("dragover", (event) => {
    if (![...event.dataTransfer.types].includes("Files") || busy()) return;
    event.preventDefault();
    main.classList.add("dragging");
  });
  main.addEventListener("dragleave", () => main.classList.remove("dragging"));
  main.addEventListener("drop", (event) => {
    event.preventDefault();
    main.classList.remove("dragging");
    // The entries are taken while the drop lasts; folders are read after.
    const entries = [...event.dataTransfer.items].map((item) => item.kind === "file" && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null);
    if (entries.some((entry) => entry && entry.isDirectory)) { addDroppedFolders(entries.filter(Boolean)); return; }
    if (event.dataTransfer.files.length) addFiles([...event.dataTransfer.files]);
  });

  // Dropped folders, with their sub-folders, and any files dropped beside them.
  async function addDroppedFolders(entries) {
    const files = [];
    const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
    const childrenOf = (reader) => new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    async function walk(entry) {
      if (entry.isFile) { files.push(await fileOf(entry)); return; }
      if (!entry.isDirectory) return;
      const reader = entry.createReader();
      // A folder's entries come in batches until an empty one.
      for (let batch = await childrenOf(reader); batch.length; batch = await childrenOf(reader))
        for (const child of batch) await walk(child);
    }
    try {
      for (const entry of entries) await walk(entry);
    } catch (error) {
      notify("The folder could not be read: " + failureText(error), true);
      return;
    }
    addFolder(files);
  }
