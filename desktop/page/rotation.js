  // Owns: rotating and mirroring designs, one or many, through the service.
  // Uses: shared.js, api.js, panels.js, library.js, labels.js (a rotated copy
  // takes its original's label), QuiltariumDesigns, QuiltariumPictures.
  //   rotationRefusal(design)   why a design cannot be rotated, before anything
  //                             is sent (too large, colours not exact), or null
  const TURN_NAMES = ["", "r90", "r180", "r270"];

  // A transform: `turns` quarter turns clockwise, then a mirror left to right.
  // `after` applied to a design that carries `before`: a mirror reverses the sense
  // of the turns that follow it (turning a mirrored design clockwise is turning
  // the original counter-clockwise, then mirroring).
  const compose = (before, after) => ({
    turns: (before.turns + (before.mirror ? 4 - after.turns : after.turns)) % 4,
    mirror: before.mirror !== after.mirror,
  });

  // What a design of the library carries already: star-r90m.dst in the family
  // "star" is star turned once and mirrored. Names that older pages made by
  // appending (star-r90-r90.dst) are read suffix by suffix, and a number that
  // kept a name free (star-r90-2.dst, star-2.dst) is no part of the transform.
  function carried(name, family) {
    const whole = stem(name);
    const numbered = /^(.+)-([1-9][0-9]*)$/.exec(whole);
    return suffixes(whole, family) || (numbered && suffixes(numbered[1], family)) ||
      {base: whole, turns: 0, mirror: false};
  }
  function suffixes(base, family) {
    const steps = [];
    while (base.toLowerCase() !== family) {
      const m = /-(?:r(90|180|270))?(m)?$/.exec(base);
      if (!m || (!m[1] && !m[2])) return null;
      steps.unshift({turns: m[1] ? Number(m[1]) / 90 : 0, mirror: !!m[2]});
      base = base.slice(0, m.index);
    }
    return {base, ...steps.reduce(compose, {turns: 0, mirror: false})};
  }

  // A name that no file of the library has (names are compared as Windows
  // does, without regard to case): the name itself, else its next numbered
  // form, star-r90-2.dst, star-r90-3.dst and so on.
  function freeName(name, taken) {
    if (!taken.has(name.toLowerCase())) return name;
    for (let n = 2; ; n++) {
      const numbered = `${stem(name)}-${n}.${extension(name)}`;
      if (!taken.has(numbered.toLowerCase())) return numbered;
    }
  }
  const libraryNames = () => new Set(designs.map((d) => d.name.toLowerCase()));

  // The library name of a transformed design: its original's name with the
  // whole transform from the original, e.g. star-r90.dst, star-m.dst,
  // star-r180m.dst; turning star-r90.dst once more gives star-r180.dst, and a
  // transform that brings a design back gives the original's name.
  function transformedName(name, family, turns, mirror) {
    const from = carried(name, family || stem(name).toLowerCase());
    const total = compose(from, {turns, mirror});
    const suffix = `${TURN_NAMES[total.turns]}${total.mirror ? "m" : ""}`;
    return `${from.base}${suffix ? "-" + suffix : ""}.${extension(name)}`;
  }

  function colourWarning(version) {
    const which = version > 0 ? `version ${(version / 10).toFixed(1)}` : "this kind of";
    return `The thread colours of this PES file (${which}) cannot be read exactly, so Quiltarium cannot rotate or mirror it without changing its colours.`;
  }
  const limitWarning = (bytes) => `Too large to rotate: ${size(bytes)}, and the limit is ${size(ROTATE_LIMIT)}.`;

  // Why a design ({size, colorsApproximate, pesVersion}, as the library keeps
  // it) cannot be rotated, in the words the single and the bulk rotation both
  // use; null when nothing stands in the way before the service has its say.
  function rotationRefusal(design) {
    if (design.size > ROTATE_LIMIT) return limitWarning(design.size);
    if (design.colorsApproximate) return colourWarning(design.pesVersion);
    return null;
  }

  // The label a rotated copy takes from its original: the same label (rotation
  // never changes what a design shows), marked as copied and from where.
  const copiedLabel = (original) => ({key: original.label.key, saved: original.label.saved, source: "copied",
    from: {id: original.id, name: original.name}, at: Date.now()});

  // A picture of a decoded design for the rotate panel, or a note why there is none.
  function panelPicture(decoded, label, why) {
    if (!decoded) return el("div", {class: "empty-picture note"}, why || "No picture");
    return pictures.draw(decoded, el("canvas", {class: "design-picture", role: "img", "aria-label": label}), {size: 360});
  }

  // Quarter turns are clockwise as the design is seen on screen.
  function turnChoices(checked = "1") {
    const choices = [["0", "No turn"], ["1", "Quarter turn clockwise (90°)"], ["2", "Half turn (180°)"],
      ["3", "Quarter turn counter-clockwise (270°)"]];
    return el("fieldset", {}, el("legend", {}, "Rotation"),
      ...choices.map(([value, text]) => el("label", {},
        el("input", {type: "radio", name: "turns", value, checked: value === checked}), " ", text)));
  }

  // Nothing came back from /rotate: either the service is gone, or it gave up
  // on this file without an answer.
  async function noAnswer(format) {
    return (await serviceReachable())
      ? new Error(`The service could not read this file as ${format.toUpperCase()}. Original retained.`)
      : new Error("The Quiltarium service cannot be reached. Make sure Quiltarium is running, then try again. Original retained.");
  }

  // Has the service transform one design file ({name, blob, family,
  // colorsApproximate, pesVersion}) and adds the result to the library beside
  // its original, under a name no other file has (`taken`: the lower-case names
  // in use, which the new name joins), with the original's label when the
  // original is in the library and labeled. Resolves to {name, bytes, added},
  // or rejects with the reason the file was refused.
  async function transformDesign(source, turns, mirror, {reload = true, taken = libraryNames()} = {}) {
    const format = extension(source.name);
    if (!format) throw new Error("Choose a DST, EXP, JEF, PEC or PES file.");
    const refusal = rotationRefusal({size: source.blob.size, colorsApproximate: source.colorsApproximate, pesVersion: source.pesVersion});
    if (refusal) throw new Error(refusal);
    const original = byId.get(hex(await crypto.subtle.digest("SHA-256", await source.blob.arrayBuffer())));
    const request = {data: await toBase64(source.blob), format, turns, mirrorX: mirror};
    let answer;
    try {
      answer = await api("/rotate", request);
    } catch (error) {
      throw error.kind === FAILURE.unreachable ? await noAnswer(format) : error;
    }
    if (typeof answer.data !== "string") throw new Error("The service answered without a design file.");
    const bytes = fromBase64(answer.data);
    const id = hex(await crypto.subtle.digest("SHA-256", bytes));
    if (id !== answer.sha256) throw new Error("The transformed file arrived damaged. Please try again.");
    const family = source.family || stem(source.name).toLowerCase();
    const present = byId.get(id);
    if (present) {
      // The same file is in the library already, under its own name.
      if (original && original.label && !present.label) await storage.label(await library(), new Map([[id, copiedLabel(original)]]));
      if (reload) await loadLibrary();
      return {name: present.name, bytes, added: 0};
    }
    const name = freeName(transformedName(source.name, family, turns, mirror), taken);
    taken.add(name.toLowerCase());
    const prepared = await prepareDesign(name, bytes, {family});
    const entry = prepared.entry || {
      design: {id, name, format, size: bytes.length, added: Date.now(), family},
      asset: {id, size: bytes.length, data: new Blob([bytes], {type: "application/octet-stream"})},
    };
    entry.asset.id = entry.design.id;
    if (original) {
      entry.design.rotatedFrom = original.id;
      if (original.label) entry.design.label = copiedLabel(original);
    }
    const added = await storage.add(await library(), [entry]);
    if (reload) await loadLibrary();
    return {name, bytes, added};
  }

  // The rotate panel: one design file, a number of quarter turns and a mirror,
  // sent to the service, which answers the transformed file or refuses it. The
  // result joins the library beside the original and can be downloaded here.
  function rotatePanel(preset) {
    const body = panel("Rotate or mirror a design", {wide: true});
    let source = null;  // {name, blob, family, decoded, why}
    const chosenFile = el("p", {class: "note"});
    const input = el("input", {type: "file", accept: ROTATABLE.map((f) => "." + f).join(",")});
    const turns = turnChoices();
    const mirror = el("input", {type: "checkbox", name: "mirror"});
    const before = el("figure", {}, panelPicture(null, "", "Choose a design"), el("figcaption", {}, "Before"));
    const after = el("figure", {}, panelPicture(null, "", "Not rotated yet"), el("figcaption", {}, "After"));
    const note = el("div", {class: "message", role: "alert"});
    const go = el("button", {type: "submit", class: "primary"}, "Rotate");
    const result = el("div", {class: "actions hidden"});
    let working = false;

    const turnCount = () => Number(turns.querySelector("input:checked").value);
    const refused = () => source && rotationRefusal({size: source.blob.size,
      colorsApproximate: source.decoded && source.decoded.colorsApproximate, pesVersion: source.decoded && source.decoded.version});
    const update = () => {
      chosenFile.textContent = source ? `Design: ${source.name} (${size(source.blob.size)})` : "Choose a design file in DST, EXP, JEF, PEC or PES format.";
      go.disabled = working || !source || !!refused() || (turnCount() === 0 && !mirror.checked);
    };
    const say = (text, error) => { note.textContent = text; note.className = "message" + (error ? " error" : ""); };

    async function choose(chosenSource) {
      source = chosenSource;
      say("");
      result.classList.add("hidden");
      after.replaceChildren(panelPicture(null, "", "Not rotated yet"), el("figcaption", {}, "After"));
      if (source) {
        const format = extension(source.name);
        try {
          source.decoded = await decoder.read(format, new Uint8Array(await source.blob.arrayBuffer()));
        } catch (error) {
          source.decoded = null;
          source.why = error instanceof decoder.DesignError ? "No picture: " + error.message : "No picture";
        }
        if (source !== chosenSource || closed(body)) return;
        before.replaceChildren(panelPicture(source.decoded, `Stitches of ${source.name}`, source.why), el("figcaption", {}, "Before"));
        if (refused()) say(refused(), true);
      } else {
        before.replaceChildren(panelPicture(null, "", "Choose a design"), el("figcaption", {}, "Before"));
      }
      update();
    }

    input.addEventListener("change", () => {
      const file = input.files[0];
      choose(file ? {name: file.name, blob: file, family: null} : null);
    });
    turns.addEventListener("change", update);
    mirror.addEventListener("change", update);

    const form = el("form", {onsubmit: async (event) => {
      event.preventDefault();
      if (!source || working) return;
      const job = source;
      const turnsWanted = turnCount(), mirrorWanted = mirror.checked;
      working = true;
      update();
      say("Rotating…");
      result.classList.add("hidden");
      try {
        const {name, bytes, added} = await transformDesign({...job, colorsApproximate: job.decoded && job.decoded.colorsApproximate,
          pesVersion: job.decoded && job.decoded.version}, turnsWanted, mirrorWanted);
        if (closed(body)) { notify(`${name} was added to your library.`); return; }
        let decoded = null;
        try { decoded = await decoder.read(extension(name), bytes); } catch { decoded = null; }
        after.replaceChildren(panelPicture(decoded, `Stitches of ${name}`, "No picture"), el("figcaption", {}, "After"));
        result.replaceChildren(el("div", {class: "spacer"}),
          el("button", {type: "button", "aria-label": `Download ${name}`,
            onclick: () => download(new Blob([bytes], {type: "application/octet-stream"}), name)}, `Download ${name}`));
        result.classList.remove("hidden");
        say(added
          ? `Done: ${name} was added to your library beside ${job.name}. Your original file is unchanged.`
          : `Done: ${name} is already in your library. Your original file is unchanged.`);
      } catch (error) {
        if (!closed(body)) say(error.message, true);
      } finally {
        working = false;
        if (!closed(body)) update();
      }
    }},
      preset ? null : el("label", {class: "field"}, el("span", {}, "Design file"), input),
      chosenFile,
      el("div", {class: "before-after"}, before, after),
      turns,
      el("label", {}, mirror, " Mirror left to right (after turning)"),
      note,
      result,
      el("div", {class: "actions"}, el("div", {class: "spacer"}),
        el("button", {type: "button", onclick: () => dialog.close()}, "Close"), go));
    body.append(form);
    update();
    if (preset) choose(preset);
    return body;
  }

  async function rotateFromLibrary(d) {
    try { rotatePanel({name: d.name, blob: await storage.asset(await library(), d.id), family: familyKey(d)}); }
    catch (error) { notify(error.message, true); }
  }

  // Rotates or mirrors the designs selected in the library, one after another,
  // each result beside its original.
  function rotateMany(list) {
    const inFormat = list.filter((d) => ROTATABLE.includes(d.format));
    // Designs that cannot be rotated say why before Rotate is pressed, and are
    // not sent.
    const held = inFormat.map((d) => [d.name, rotationRefusal(d)]).filter(([, why]) => why);
    const rotatable = inFormat.filter((d) => !rotationRefusal(d));
    const body = panel(`Rotate or mirror ${plural(rotatable.length, "design", "designs")}`);
    const turns = turnChoices();
    const mirror = el("input", {type: "checkbox", name: "mirror"});
    const note = el("div", {class: "message", role: "alert"});
    const go = el("button", {type: "submit", class: "primary"}, "Rotate");
    const update = () => { go.disabled = !rotatable.length || (Number(turns.querySelector("input:checked").value) === 0 && !mirror.checked); };
    const heldText = (prefix) => `${prefix} ${held.slice(0, 5).map(([n, why]) => `${n}: ${why}`).join(" ")}` +
      (held.length > 5 ? ` And ${plural(held.length - 5, "more design", "more designs")}.` : "");
    turns.addEventListener("change", update);
    mirror.addEventListener("change", update);
    const skipped = list.length - inFormat.length;
    const names = rotatable.slice(0, 6).map((d) => d.name).join(", ") + (rotatable.length > 6 ? `, and ${rotatable.length - 6} more` : "");
    body.append(el("form", {onsubmit: async (event) => {
      event.preventDefault();
      if (busy()) { note.textContent = "Please wait until the work in progress is finished."; return; }
      const turnsWanted = Number(turns.querySelector("input:checked").value), mirrorWanted = mirror.checked;
      go.disabled = true;
      const job = progress("Rotating designs");
      const refused = [...held];
      let added = 0, present = 0;
      try {
        const db = await library();
        const taken = libraryNames();
        for (let i = 0; i < rotatable.length; i++) {
          job.step(i, rotatable.length);
          const d = rotatable[i];
          try {
            const made = await transformDesign({name: d.name, blob: await storage.asset(db, d.id), family: familyKey(d),
              colorsApproximate: d.colorsApproximate, pesVersion: d.pesVersion}, turnsWanted, mirrorWanted, {reload: false, taken});
            if (made.added) added++; else present++;
          } catch (error) {
            refused.push([d.name, error.message]);
          }
        }
        job.step(rotatable.length, rotatable.length);
      } finally {
        job.finish();
      }
      await loadLibrary();
      const parts = [`${plural(added, "design was", "designs were")} added beside ${added === 1 ? "its original" : "their originals"}.`];
      if (present) parts.push(`${plural(present, "result was", "results were")} in the library already.`);
      if (refused.length) parts.push(`Not rotated: ${refused.slice(0, 5).map(([n, why]) => `${n}: ${why}`).join(" ")}` +
        (refused.length > 5 ? ` And ${plural(refused.length - 5, "more design", "more designs")}.` : ""));
      if (!closed(body)) {
        note.textContent = parts.join(" ");
        note.className = "message" + (refused.length ? " error" : "");
      } else {
        notify(parts.join(" "), refused.length > 0);
      }
      update();
    }},
      el("p", {}, rotatable.length ? `Designs: ${names}.` : "None of the selected designs can be rotated."),
      held.length ? el("p", {class: "message error", id: "rotate-held"}, heldText(`${plural(held.length, "design is", "designs are")} left out:`)) : null,
      skipped ? el("p", {class: "note"}, `${plural(skipped, "selected file is", "selected files are")} not in a format Quiltarium rotates and ${skipped === 1 ? "is" : "are"} left as ${skipped === 1 ? "it is" : "they are"}.`) : null,
      turns,
      el("label", {}, mirror, " Mirror left to right (after turning)"),
      note,
      el("div", {class: "actions"}, el("div", {class: "spacer"}),
        el("button", {type: "button", onclick: () => dialog.close()}, "Close"), go)));
    update();
  }

  $("rotate").addEventListener("click", () => rotatePanel());
