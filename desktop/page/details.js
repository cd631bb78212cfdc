  // Owns: the details panel of one design.
  // Uses: shared.js, panels.js, library.js, labels.js, rotation.js (Rotate),
  // QuiltariumPictures.
  async function detailsPanel(d) {
    const body = panel(d.name, {wide: true});
    body.append(el("p", {}, el("span", {class: "spinner"}), "Drawing the design…"));
    let decoded;
    try {
      const data = await storage.asset(await library(), d.id);
      decoded = await decoder.read(d.format, new Uint8Array(await data.arrayBuffer()));
    } catch (error) {
      if (!closed(body)) body.replaceChildren(el("p", {class: "message error", role: "alert"}, error.message));
      return;
    }
    if (closed(body)) return;
    const current = byId.get(d.id) || d;
    const f = decoded.figures;
    const canvas = pictures.draw(decoded, el("canvas", {class: "design-picture", role: "img",
      "aria-label": `Stitches of ${d.name}`}), {size: 480});
    const swatches = el("span", {}, ...[...new Set(decoded.blockColors)].slice(0, 24).map((rgb) => el("span", {
      title: "#" + rgb.toString(16).padStart(6, "0"),
      style: `display:inline-block;width:1em;height:1em;border-radius:3px;margin-right:.2em;vertical-align:-.15em;border:1px solid var(--line);background:#${rgb.toString(16).padStart(6, "0")}`})));
    const family = familiesOf(designs).find((fam) => fam.key === familyKey(current));
    // Why Rotate cannot work, before it is pressed: too large, or colours not exact.
    const refusal = ROTATABLE.includes(current.format) &&
      rotationRefusal({size: current.size, colorsApproximate: decoded.colorsApproximate, pesVersion: decoded.version});
    const tooLarge = current.size > ROTATE_LIMIT;
    body.replaceChildren(...[
      canvas,
      el("dl", {class: "facts"},
        el("dt", {}, "Name"), el("dd", {class: "details-name"}, current.name),
        el("dt", {}, "Family"), el("dd", {}, family ? `${family.name} (${plural(family.designs.length, "file", "files")})` : stem(current.name)),
        el("dt", {}, "Label"), el("dd", {class: "details-label"}, current.label
          ? el("span", {}, el("span", {class: "label-chip"}, labelText(current.label)), " ", el("span", {class: "note"}, labelOrigin(current.label)))
          : el("span", {class: "note"}, "Not labeled yet")),
        el("dt", {}, "Format"), el("dd", {}, current.format.toUpperCase() + (decoded.version > 0 ? ` (version ${(decoded.version / 10).toFixed(1)})` : "")),
        el("dt", {}, "Size"), el("dd", {}, dimensions(f)),
        el("dt", {}, "Stitches"), el("dd", {}, f.stitches.toLocaleString("en")),
        el("dt", {}, "Colours"), el("dd", {}, `${f.colors} `, swatches),
        el("dt", {}, "File"), el("dd", {}, `${size(current.size)}, added ${new Date(current.added).toLocaleString()}`)),
      refusal ? el("p", {class: "note rotation-refusal"}, refusal) : null,
      el("div", {class: "actions"},
        ROTATABLE.includes(current.format) ? el("button", {type: "button", "aria-label": `Rotate or mirror ${current.name}`,
          disabled: !!tooLarge, title: tooLarge ? refusal : "", onclick: () => rotateFromLibrary(current)}, "Rotate…") : null,
        el("button", {type: "button", "aria-label": `Download ${current.name}`, onclick: () => downloadDesign(current)}, "Download"),
        el("div", {class: "spacer"}),
        el("button", {type: "button", class: "primary", onclick: () => dialog.close()}, "Close")),
    ].filter(Boolean));
  }
