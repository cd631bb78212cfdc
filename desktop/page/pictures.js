// Owns: pictures of designs: the global QuiltariumPictures (draw, picture,
// pictureDataUrl), drawn on canvases.
// Uses: QuiltariumDesigns (designs.js), QuiltariumStorage (storage.js).
// Renders designs: stitches as thread-coloured lines, jumps and trims not drawn.
// window.QuiltariumPictures:
//   draw(decoded, canvas, {size, background})   draws a read design (see
//       QuiltariumDesigns.read) centred on a square canvas of `size` pixels.
//   picture(decoded, {size}) -> string   a small data URL of that drawing (WebP,
//       or PNG where the browser cannot write WebP); the library keeps one per
//       design (record member `picture`, 128 pixels). A data URL rather than a
//       Blob: showing 2,000 of them needs no object URLs.
//   pictureDataUrl(design, {size}) -> Promise<string>   for a design record of the
//       library: a "data:image/png;base64,..." URL of its stitch rendering, drawn
//       from the design's file, `size` pixels square (default 128). This is the
//       design's `image` for labeling. Rejects with an Error whose message says
//       why when there is no picture (the file is missing or not readable).
window.QuiltariumPictures = Object.freeze((() => {
  const designs = window.QuiltariumDesigns;
  const LIBRARY_SIZE = 128;

  function draw(decoded, canvas, {size = LIBRARY_SIZE, background = "#ffffff"} = {}) {
    canvas.width = size;
    canvas.height = size;
    const g = canvas.getContext("2d");
    if (background) { g.fillStyle = background; g.fillRect(0, 0, size, size); }
    else g.clearRect(0, 0, size, size);
    const {blocks, blockColors, figures} = decoded;
    const margin = Math.max(2, size * 0.04);
    const span = Math.max(figures.width, figures.height, 1);
    const scale = (size - 2 * margin) / span;
    const ox = margin + ((size - 2 * margin) - figures.width * scale) / 2 - figures.minX * scale;
    const oy = margin + ((size - 2 * margin) - figures.height * scale) / 2 - figures.minY * scale;
    g.lineWidth = Math.min(2.5, Math.max(0.6, 3.5 * scale));
    g.lineCap = "round";
    g.lineJoin = "round";
    // The needle starts at the design's origin.
    let px = ox, py = oy;
    const hex = (rgb) => "#" + (rgb & 0xffffff).toString(16).padStart(6, "0");
    blocks.forEach(({commands, points}, b) => {
      g.strokeStyle = hex(blockColors[b] ?? 0);
      g.beginPath();
      let open = false;
      for (let i = 0; i < commands.length; i++) {
        const x = points[2 * i] * scale + ox, y = points[2 * i + 1] * scale + oy;
        if (commands[i] === designs.STITCH) {
          if (!open) { g.moveTo(px, py); open = true; }
          g.lineTo(x, y);
        } else {
          open = false;
        }
        px = x; py = y;
      }
      g.stroke();
    });
    return canvas;
  }

  let scratch = null;
  function picture(decoded, {size = LIBRARY_SIZE} = {}) {
    scratch = scratch || document.createElement("canvas");
    return draw(decoded, scratch, {size}).toDataURL("image/webp", 0.85);
  }

  async function pictureDataUrl(design, {size} = {}) {
    if (!design || typeof design.id !== "string") throw new Error("No design was given.");
    const storage = window.QuiltariumStorage;
    const db = await storage.open();
    let data;
    try { data = await storage.asset(db, design.id); } finally { db.close(); }
    const decoded = await designs.read(design.format, new Uint8Array(await data.arrayBuffer()));
    const canvas = draw(decoded, document.createElement("canvas"), {size: size || LIBRARY_SIZE});
    return canvas.toDataURL("image/png");
  }

  return {LIBRARY_SIZE, draw, picture, pictureDataUrl};
})());
