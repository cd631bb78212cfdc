  // Owns: backing up and restoring the whole library (the controls "save" and
  // "restore").
  // Uses: shared.js, panels.js, library.js, labels.js, QuiltariumStorage.
  const BACKUP_FORMAT = "quiltarium-library";

  async function backupLibrary() {
    if (busy()) return;
    const job = progress("Backing up");
    try {
      const saved = await storage.read(await library(), {lazy: false});
      if (!saved) { notify("Your library is empty: there is nothing to back up yet."); return; }
      // Pictures are made again from the files at restore; they stay out of the
      // file. Labels go in with their designs.
      const records = saved.designs.map(({picture, ...rest}) => rest);
      // The file is assembled from parts so that a large library never has to
      // exist as one string.
      const parts = [`{"format": ${JSON.stringify(BACKUP_FORMAT)}, "version": 1, "exported": ${JSON.stringify(new Date().toISOString())},\n"designs": ${JSON.stringify(records)},\n"assets": [`];
      let first = true;
      for (let i = 0; i < saved.assets.length; i++) {
        job.step(i, saved.assets.length);
        const a = saved.assets[i];
        parts.push(`${first ? "" : ","}\n{"id": ${JSON.stringify(a.id)}, "size": ${a.data.size}, "data": "`, await toBase64(a.data), `"}`);
        first = false;
      }
      job.step(saved.assets.length, saved.assets.length);
      parts.push("\n]}\n");
      const day = new Date().toISOString().slice(0, 10);
      download(new Blob(parts, {type: "application/json"}), `quiltarium-library-${day}.json`);
      const labels = saved.designs.filter((d) => isLabel(d.label)).length;
      notify(`Backed up ${plural(saved.designs.length, "design", "designs")}` +
        (labels ? ` with ${plural(labels, "label", "labels")}.` : "."));
    } catch (error) {
      notify("The backup could not be made: " + failureText(error), true);
    } finally {
      job.finish();
    }
  }

  // Restores a backup file: every design whose file arrives intact and is not in
  // the library yet is added with its label; nothing already in the library is
  // replaced, except that a design there without a label takes the backup's. A
  // file the page cannot draw is still restored, without a picture.
  async function restoreLibrary(file) {
    if (busy()) return;
    const job = progress("Restoring");
    try {
      let backup;
      try { backup = JSON.parse(await file.text()); } catch { backup = null; }
      if (!backup || backup.format !== BACKUP_FORMAT || !Array.isArray(backup.designs) || !Array.isArray(backup.assets)) {
        notify(`${file.name} is not a Quiltarium library backup.`, true);
        return;
      }
      const assets = new Map();
      for (const a of backup.assets) if (a && typeof a.id === "string" && typeof a.data === "string") assets.set(a.id, a.data);
      const entries = [];
      const labels = new Map();
      let damaged = 0;
      for (let i = 0; i < backup.designs.length; i++) {
        job.step(i, backup.designs.length);
        const d = backup.designs[i];
        const valid = d && typeof d.id === "string" && FINGERPRINT.test(d.id) && typeof d.name === "string" && d.name &&
          assets.has(d.id);
        let bytes = null;
        if (valid) {
          try { bytes = fromBase64(assets.get(d.id)); } catch { bytes = null; }
        }
        // A file whose bytes no longer match its fingerprint is damaged; keep it out.
        if (!bytes || hex(await crypto.subtle.digest("SHA-256", bytes)) !== d.id) { damaged++; continue; }
        const added = Number.isFinite(d.added) ? d.added : Date.now();
        const family = typeof d.family === "string" && d.family ? d.family : stem(d.name).toLowerCase();
        const prepared = await prepareDesign(d.name, bytes, {added, family});
        const entry = prepared.entry || {
          design: {id: d.id, name: d.name, format: extension(d.name), size: bytes.length, added, family,
            unreadable: prepared.refused},
          asset: {id: d.id, size: bytes.length, data: new Blob([bytes], {type: "application/octet-stream"})},
        };
        if (typeof d.rotatedFrom === "string" && FINGERPRINT.test(d.rotatedFrom)) entry.design.rotatedFrom = d.rotatedFrom;
        if (isLabel(d.label)) {
          const label = {key: typeof d.label.key === "string" ? d.label.key : null, saved: d.label.saved,
            source: LABEL_SOURCES[d.label.source] ? d.label.source : "backup",
            at: Number.isFinite(d.label.at) ? d.label.at : Date.now()};
          if (label.source === "copied" && d.label.from && typeof d.label.from.name === "string")
            label.from = {id: typeof d.label.from.id === "string" ? d.label.from.id : null, name: d.label.from.name};
          entry.design.label = label;
          labels.set(d.id, label);
        }
        entries.push(entry);
      }
      job.step(backup.designs.length, backup.designs.length);
      let added = 0, relabeled = 0;
      try {
        const db = await library();
        if (entries.length) added = await storage.add(db, entries);
        if (labels.size) relabeled = await storage.label(db, labels, {replace: false});
      } catch (error) {
        notify("The backup could not be restored: " + failureText(error), true);
        return;
      }
      job.finish();
      await loadLibrary();
      const parts = [`Restored ${added} ${added === 1 ? "design" : "designs"}.`];
      if (entries.length > added) parts.push(`${entries.length - added} already in the library.`);
      if (labels.size) parts.push(`${plural(labels.size, "label", "labels")} came back${relabeled ? `, ${relabeled} of them on designs that were in the library already` : ""}.`);
      if (damaged) parts.push(`${damaged} damaged ${damaged === 1 ? "entry was" : "entries were"} skipped.`);
      notify(parts.join(" "), damaged > 0);
    } finally {
      job.finish();
    }
  }

  conflicting($("save"));
  conflicting($("restore"));
  $("save").addEventListener("click", () => { backupLibrary(); });
  // The desktop window's Library > Restore reaches this button only after the
  // library has been looked at; the click is no longer the user's by then, so
  // the window opens the file chooser itself.
  function chooseBackupFile() {
    const host = window.__quiltariumDesktopHost;
    const userClick = navigator.userActivation ? navigator.userActivation.isActive : false;
    if (host && typeof host.chooseRestoreFile === "function" && !userClick) host.chooseRestoreFile();
    else $("restore-file").click();
  }
  $("restore").addEventListener("click", () => { if (!busy()) chooseBackupFile(); });
  $("restore-file").addEventListener("change", (event) => {
    const file = event.target.files[0];
    event.target.value = "";
    if (file) restoreLibrary(file);
  });
