// Owns: the page's view of design files: the global QuiltariumDesigns (read,
// foreign, FORMATS, the stitch commands, DesignError).
// Uses: the service's route POST /drawing (fetch only).
// A design is read by the service's embroidery reader, the one its rotation
// uses, so that a picture always shows what a rotation reads.
// window.QuiltariumDesigns.read(format, bytes) takes a lower-case format name
// and a Uint8Array and resolves to
//   {format, blocks, blockColors, figures, colorsApproximate, version, reduced}
// where blocks[b] is {color, commands, points}: the records of colour block b,
// record i at (points[2i], points[2i+1]) in 0.1 mm, y downward, with
// commands[i] a letter (STITCH "s" draws a line from the position before it;
// every other letter moves without drawing); blockColors[b] is block b's
// 0xRRGGBB thread, or a colour of the page's own where the file names none;
// figures holds {stitches, colors, minX, minY, maxX, maxY, width, height} of the
// whole design (colors counts the blocks that hold stitches; extents cover
// stitches only); version is the PES version, null for other formats;
// colorsApproximate is true for a PES file whose thread list cannot be read, so
// that its colours come from the machine palette; reduced is true for a design so
// large that the service left out stitches that only go over what is drawn. It
// rejects with a DesignError whose message is the reader's reason when the bytes
// are not a design of that format, and with an Error when the service did not
// answer.
// foreign(format, bytes) -> text or null: why a file is plainly not a design
// (empty, an image or document, a text file named .exp), before it is read.
window.QuiltariumDesigns = Object.freeze((() => {
  const STITCH = "s";
  const FORMATS = Object.freeze(["dst", "exp", "jef", "pec", "pes"]);

  class DesignError extends Error {}

  // Colours for blocks whose file names no thread (DST without thread lines,
  // EXP): one per block, in turn.
  const STAND_IN_COLORS = [0x1f4e79, 0xc0392b, 0x27ae60, 0xf39c12, 0x8e44ad, 0x16a085, 0xd35400, 0x2c3e50, 0xe84393, 0x7f8c8d];

  // Files that are plainly something else, whatever their name says.
  const FOREIGN = [
    [[0x89, 0x50, 0x4e, 0x47], "a PNG image"], [[0xff, 0xd8, 0xff], "a JPEG image"], [[0x47, 0x49, 0x46, 0x38], "a GIF image"],
    [[0x25, 0x50, 0x44, 0x46], "a PDF document"], [[0x50, 0x4b, 0x03, 0x04], "a ZIP archive"],
    [[0x52, 0x49, 0x46, 0x46], "a RIFF media file"],
  ];
  function looksLikeText(bytes) {
    const n = Math.min(bytes.length, 512);
    if (n === 0) return false;
    for (let i = 0; i < n; i++) {
      const c = bytes[i];
      if (!(c === 9 || c === 10 || c === 13 || (c >= 32 && c < 127))) return false;
    }
    return true;
  }
  function foreign(format, bytes) {
    if (!bytes.length) return "the file is empty";
    for (const [magic, what] of FOREIGN) if (magic.every((v, i) => bytes[i] === v)) return `it is ${what}`;
    // EXP has no header: any bytes are records, and a text would be read as stitches.
    if (format === "exp" && looksLikeText(bytes)) return "it is a text file, not EXP stitch records";
    return null;
  }

  // The bytes as Base64, without a string of the whole file in between.
  function base64(bytes) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
      reader.onerror = () => reject(reader.error || new Error("The file could not be read."));
      reader.readAsDataURL(new Blob([bytes]));
    });
  }

  const UNREACHABLE = "The Quiltarium service did not answer. Please try again.";

  async function read(format, bytes) {
    const data = await base64(bytes);
    let response;
    try {
      response = await fetch("/drawing", {
        method: "POST", cache: "no-store", credentials: "omit",
        headers: {"Content-Type": "application/json"},
        body: JSON.stringify({data, format}),
      });
    } catch { throw new Error(UNREACHABLE); }
    let answer;
    try { answer = await response.json(); } catch { answer = undefined; }
    if (!response.ok || !answer || !Array.isArray(answer.blocks)) {
      const text = answer && typeof answer.error === "string" ? answer.error : null;
      if (response.status === 400 && text) throw new DesignError(text);
      throw new Error(text || `The Quiltarium service answered with status ${response.status}.`);
    }
    const blockColors = answer.blocks.map((block, k) =>
      Number.isInteger(block.color) ? block.color : STAND_IN_COLORS[k % STAND_IN_COLORS.length]);
    return {
      format, blocks: answer.blocks, blockColors, figures: answer.figures,
      colorsApproximate: answer.colorsApproximate === true,
      version: answer.version > 0 ? answer.version : null,
      reduced: answer.reduced === true,
    };
  }

  return {FORMATS, STITCH, DesignError, foreign, read};
})());
