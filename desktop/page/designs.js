// Owns: the page's reader of the embroidery formats: the global QuiltariumDesigns
// (decode, FORMATS, the stitch commands, DesignError).
// Uses: nothing else of the page.
// The page's own reader of the five embroidery formats, for pictures and
// figures. window.QuiltariumDesigns.decode(format, bytes) takes a lower-case
// format name and a Uint8Array and returns
//   {format, count, xs, ys, commands, blockColors, figures, colorsApproximate, version}
// where record i is at (xs[i], ys[i]) in 0.1 mm, y downward, with commands[i] one
// of STITCH, JUMP, TRIM, STOP, COLOR_CHANGE; blockColors[b] is the 0xRRGGBB thread
// of colour block b (a block starts at every colour change); figures holds
// {stitches, colors, minX, minY, maxX, maxY, width, height} (colors counts the
// blocks that hold stitches; extents cover stitches only). colorsApproximate is
// true for a PES file whose thread list cannot be read, so that its colours come
// from the machine palette. It throws a DesignError whose message says why the
// bytes are not a design of that format.
window.QuiltariumDesigns = Object.freeze((() => {
  const STITCH = 0, JUMP = 1, TRIM = 2, STOP = 3, COLOR_CHANGE = 5;
  const FORMATS = Object.freeze(["dst", "exp", "jef", "pec", "pes"]);

  class DesignError extends Error {}
  const refuse = (text) => { throw new DesignError(text); };

  const JEF_PALETTE = [0x000000,0x000000,0xFFFFFF,0xFFFF17,0xFF6600,0x2F5933,0x237336,0x65C2C8,0xAB5A96,0xF669A0,0xFF0000,0xB1704E,0x0B2F84,0xE4C35D,0x481A05,0xAC9CC7,0xFCF294,0xF999B7,0xFAB381,0xC9A480,0x970533,0xA0B8CC,0x7FC21C,0xE5E5E5,0x889B9B,0x98D6BD,0xB2E1E3,0x368BA0,0x4F83AB,0x386A91,0x071650,0xF999A2,0xF9676B,0xE3311F,0xE2A188,0xB59474,0xE4CF99,0xFFCB00,0xE1ADD4,0xC3007E,0x80004B,0x540571,0xB10525,0xCAE0C0,0x899856,0x5C941A,0x003114,0x5DAE94,0x4CBF8F,0x007772,0x595B61,0xFFFFF2,0xB15818,0xCB8A07,0x986C80,0x98692D,0x4D3419,0x4C330B,0x33200A,0x523A97,0x0D217E,0x1E77AC,0xB2DD53,0xF33689,0xDE649E,0x984161,0x4C5612,0x4C881F,0xE4DE79,0xCB8A1A,0xCBA21C,0xFF9805,0xFCB257,0xFFE505,0xF0331F,0x1A842D,0x386CAE,0xE3C4B4,0xE3AC81];
  const PEC_PALETTE = [0x000000,0x0E1F7C,0x0A55A3,0x008777,0x4B6BAF,0xED171F,0xD15C00,0x913697,0xE49ACB,0x915FAC,0x9ED67D,0xE8A900,0xFEBA35,0xFFFF00,0x70BC1F,0xBA9800,0xA8A8A8,0x7D6F00,0xFFFFB3,0x4F5556,0x000000,0x0B3D91,0x770176,0x293133,0x2A1301,0xF64A8A,0xB27624,0xFCBBC5,0xFE370F,0xF0F0F0,0x6A1C8A,0xA8DDC4,0x2584BB,0xFEB343,0xFFF36B,0xD0A660,0xD15400,0x66BA49,0x134A46,0x878787,0xD8CCC6,0x435607,0xFDD9DE,0xF993BC,0x003822,0xB2AFD4,0x686AB0,0xEFE3B9,0xF73866,0xB54B64,0x132B1A,0xC70156,0xFE9E32,0xA8DEEB,0x00673E,0x4E2990,0x2F7E20,0xFFCCCC,0xFFD911,0x095BA6,0xF0F970,0xE3F35B,0xFF9900,0xFFF08D,0xFFC8C8];
  // Colours for formats that store none (DST without thread lines, EXP): one per
  // block, in turn.
  const STAND_IN_COLORS = [0x1f4e79, 0xc0392b, 0x27ae60, 0xf39c12, 0x8e44ad, 0x16a085, 0xd35400, 0x2c3e50, 0xe84393, 0x7f8c8d];

  // Growing record lists.
  function recorder(expected) {
    let size = Math.max(64, expected | 0);
    let xs = new Float64Array(size), ys = new Float64Array(size), commands = new Uint8Array(size);
    let count = 0;
    return {
      push(x, y, command) {
        if (count === size) {
          size *= 2;
          const nx = new Float64Array(size), ny = new Float64Array(size), nc = new Uint8Array(size);
          nx.set(xs); ny.set(ys); nc.set(commands);
          xs = nx; ys = ny; commands = nc;
        }
        xs[count] = x; ys[count] = y; commands[count] = command; count++;
      },
      done() { return {count, xs: xs.subarray(0, count), ys: ys.subarray(0, count), commands: commands.subarray(0, count)}; },
    };
  }

  const ascii = (bytes, from, length) => {
    let text = "";
    for (let i = from; i < from + length && i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return text;
  };
  const u16 = (b, at) => b[at] | (b[at + 1] << 8);
  const u32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) + b[at + 3] * 16777216;
  const s32 = (b, at) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24);
  const s8 = (v) => (v > 127 ? v - 256 : v);

  // Files that are plainly something else, whatever their name says.
  const FOREIGN = [
    [[0x89, 0x50, 0x4e, 0x47], "a PNG image"], [[0xff, 0xd8, 0xff], "a JPEG image"], [[0x47, 0x49, 0x46, 0x38], "a GIF image"],
    [[0x25, 0x50, 0x44, 0x46], "a PDF document"], [[0x50, 0x4b, 0x03, 0x04], "a ZIP archive"], [[0x42, 0x4d], null],
    [[0x52, 0x49, 0x46, 0x46], "a RIFF media file"], [[0x7b], null], [[0x3c], null],
  ];
  function foreign(bytes) {
    for (const [magic, what] of FOREIGN) {
      if (!what) continue;
      if (magic.every((v, i) => bytes[i] === v)) return what;
    }
    return null;
  }
  function looksLikeText(bytes) {
    const n = Math.min(bytes.length, 512);
    if (n === 0) return false;
    for (let i = 0; i < n; i++) {
      const c = bytes[i];
      if (!(c === 9 || c === 10 || c === 13 || (c >= 32 && c < 127))) return false;
    }
    return true;
  }

  // ---- DST: 512-byte text header, then 3-byte balanced-ternary records, y up.
  const DST_X = new Int8Array(256), DST_Y = new Int8Array(256);
  for (let b = 0; b < 256; b++) {
    DST_X[b] = ((b & 1) ? 1 : 0) - ((b & 2) ? 1 : 0) + ((b & 4) ? 9 : 0) - ((b & 8) ? 9 : 0);
    DST_Y[b] = ((b & 128) ? 1 : 0) - ((b & 64) ? 1 : 0) + ((b & 32) ? 9 : 0) - ((b & 16) ? 9 : 0);
  }
  function readDst(b) {
    if (b.length < 512) refuse(`it has ${b.length} bytes, fewer than a DST header alone (512)`);
    const header = ascii(b, 0, 512);
    const text = header.split("\x1a")[0];
    const keys = new Map();
    for (const line of text.split(/[\r\n]+/)) {
      const m = /^([A-Z+-]{2}):(.*)$/.exec(line);
      if (m && !keys.has(m[1])) keys.set(m[1], m[2].trim());
    }
    if (!keys.has("LA") && !keys.has("ST")) refuse("its first 512 bytes are not a DST header (no LA: or ST: field)");
    const threads = [];
    for (const line of text.split(/[\r\n]+/)) {
      const m = /^TC:#([0-9a-fA-F]{6})/.exec(line);
      if (m) threads.push(parseInt(m[1], 16));
    }
    const count = Math.floor((b.length - 512) / 3);
    const r = recorder(count + 1);
    let x = 0, y = 0, sequins = false;
    for (let i = 0, p = 512; i < count; i++, p += 3) {
      const b0 = b[p], b1 = b[p + 1], b2 = b[p + 2];
      if ((b2 & 0xf3) === 0xf3) break;
      const b2x = b2 & 0x3c;
      x += DST_X[b0] + 3 * DST_X[b1] + 9 * DST_X[b2x];
      y -= DST_Y[b0] + 3 * DST_Y[b1] + 9 * DST_Y[b2x];
      let command;
      if ((b2 & 0xc3) === 0xc3) command = COLOR_CHANGE;
      else if ((b2 & 0x43) === 0x43) { sequins = !sequins; command = JUMP; }
      else if ((b2 & 0x83) === 0x83) command = JUMP;
      else command = STITCH;
      r.push(x, y, command);
    }
    return {records: r.done(), colorOf: (block) => threads.length ? threads[Math.min(block, threads.length - 1)] : null};
  }

  // ---- EXP: 2-byte stitches, 80 xx commands, y up, no header.
  function readExp(b) {
    if (looksLikeText(b)) refuse("it is a text file, not EXP stitch records");
    const r = recorder(b.length / 2 + 1);
    let x = 0, y = 0, p = 0;
    while (p + 2 <= b.length) {
      const a = b[p], c = b[p + 1];
      if (a !== 0x80) {
        x += s8(a); y -= s8(c);
        r.push(x, y, STITCH);
        p += 2;
        continue;
      }
      if (p + 4 > b.length) break;
      let dx = s8(b[p + 2]), dy = s8(b[p + 3]), command;
      if (c === 0x01) command = COLOR_CHANGE;
      else if (c === 0x02 || c === 0x04) command = JUMP;
      else if (c === 0x80) { command = TRIM; dx = dy = 0; }
      else refuse(`it holds the unknown EXP command 80 ${c.toString(16).padStart(2, "0").toUpperCase()} at byte ${p}`);
      x += dx; y -= dy;
      r.push(x, y, command);
      p += 4;
    }
    return {records: r.done(), colorOf: () => null};
  }

  // ---- JEF: header with a colour table of Janome palette indices, then 2-byte
  // stitches and 80 xx commands, y up. A colour change whose table entry is 0 is a stop.
  function readJef(b) {
    if (b.length < 0x74) refuse(`it has ${b.length} bytes, fewer than a JEF header alone (116)`);
    const offset = u32(b, 0), colors = u32(b, 0x18);
    if (colors > (b.length - 0x74) / 4) refuse(`its colour table of ${colors} entries runs past the end of the file`);
    if (offset > b.length || offset < 0x74) refuse(`its stitch data offset ${offset} lies outside the file`);
    const table = [];
    for (let i = 0; i < colors; i++) table.push(s32(b, 0x74 + 4 * i));
    const r = recorder((b.length - offset) / 2 + 1);
    const blockEntry = [];  // table entry of each drawn block
    let x = 0, y = 0, p = offset, entry = 0;
    blockEntry.push(table.length ? table[0] : 0);
    while (p + 2 <= b.length) {
      const a = b[p], c = b[p + 1];
      if (a !== 0x80) {
        x += s8(a); y -= s8(c);
        r.push(x, y, STITCH);
        p += 2;
        continue;
      }
      if (c === 0x10) break;
      if (p + 4 > b.length) break;
      let command;
      if (c === 0x01) {
        entry++;
        if (entry < table.length && table[entry] === 0) command = STOP;
        else { command = COLOR_CHANGE; blockEntry.push(entry < table.length ? table[entry] : 0); }
      } else if (c === 0x02) command = JUMP;
      else refuse(`it holds the unknown JEF command 80 ${c.toString(16).padStart(2, "0").toUpperCase()} at byte ${p}`);
      x += s8(b[p + 2]); y -= s8(b[p + 3]);
      r.push(x, y, command);
      p += 4;
    }
    const colorOf = (block) => {
      const v = blockEntry[block];
      if (v === undefined || v === 0) return null;
      const index = Math.abs(v) % 79;
      return index === 0 ? null : JEF_PALETTE[index];
    };
    return {records: r.done(), colorOf};
  }

  // ---- PEC section (in .pec after #PEC0001, in .pes at the offset at byte 8).
  function readPecSection(b, start) {
    if (ascii(b, start, 3) !== "LA:") refuse(`its PEC section at byte ${start} does not start with LA:`);
    if (start + 512 + 13 > b.length) refuse("its PEC section is cut short");
    const last = b[start + 48];
    const count = last === 0xff ? 0 : last + 1;
    const indices = [];
    for (let i = 0; i < count; i++) indices.push(b[start + 49 + i]);
    let p = start + 512 + 16;
    if (b[start + 512 + 12] === 0xff) p = start + 512 + 12;
    const n = b.length;
    const r = recorder((n - p) / 2 + 1);
    const truncated = () => refuse(`its stitch block is cut short at byte ${p}: no end code before the end of the file`);
    let x = 0, y = 0;
    for (;;) {
      if (p >= n) truncated();
      const a = b[p];
      if (a === 0xff) break;
      if (a === 0xfe && p + 1 < n && b[p + 1] === 0xb0) {
        if (p + 3 > n) truncated();
        r.push(x, y, COLOR_CHANGE);
        p += 3;
        continue;
      }
      let flags = 0;
      const v = [0, 0];
      for (let axis = 0; axis < 2; axis++) {
        if (p >= n) truncated();
        const c = b[p];
        if (c & 0x80) {
          if (p + 2 > n) truncated();
          flags |= c & 0x30;
          let value = ((c & 0x0f) << 8) | b[p + 1];
          if (value & 0x800) value -= 0x1000;
          v[axis] = value;
          p += 2;
        } else {
          v[axis] = c >= 0x40 ? c - 128 : c;
          p += 1;
        }
      }
      x += v[0]; y += v[1];
      if (flags & 0x10) r.push(x, y, JUMP);
      else if (flags & 0x20) { r.push(x - v[0], y - v[1], TRIM); r.push(x, y, JUMP); }
      else r.push(x, y, STITCH);
    }
    return {records: r.done(), indices};
  }
  const pecColor = (index) => (index % 65 === 0 ? null : PEC_PALETTE[index % 65]);

  function readPec(b) {
    if (ascii(b, 0, 8) !== "#PEC0001") refuse("it does not start with #PEC0001");
    const {records, indices} = readPecSection(b, 8);
    return {records, colorOf: (block) => (block < indices.length ? pecColor(indices[block]) : null)};
  }

  // PES thread list (version 5 and later), or null when it cannot be read.
  const PES_SKIPS = {  // from the end of the five strings to the four counts
    50: [[24], "image", [24]], 55: [[24], "image", [24]], 56: [[24], "image", [24]],
    60: [[36], "image", [24]], 70: [[36], "image", [24]], 80: [[38], "image", [26]],
    90: [[14], "hoop", [30], "image", [34]], 100: [[14], "hoop", [38], "image", [34]],
  };
  function pesThreads(b, version, end) {
    const plan = PES_SKIPS[version];
    if (!plan) return null;
    let p = 12 + 4;
    const need = (k) => { if (p + k > end) throw new DesignError("thread list"); };
    const pstring = () => { need(1); const len = b[p]; need(1 + len); const s = ascii(b, p + 1, len); p += 1 + len; return s; };
    try {
      for (let i = 0; i < 5; i++) pstring();
      for (const step of plan) { if (typeof step === "string") pstring(); else { need(step[0]); p += step[0]; } }
      need(8);
      const fills = u16(b, p), motifs = u16(b, p + 2), feathers = u16(b, p + 4), count = u16(b, p + 6);
      p += 8;
      if (fills || motifs || feathers) return null;
      if (count > (end - p) / 12) return null;
      const threads = [];
      for (let i = 0; i < count; i++) {
        pstring();
        need(8);
        threads.push((b[p] << 16) | (b[p + 1] << 8) | b[p + 2]);
        p += 8;
        pstring(); pstring(); pstring();
      }
      return threads;
    } catch (e) {
      if (e instanceof DesignError) return null;
      throw e;
    }
  }

  function readPes(b) {
    if (ascii(b, 0, 8) === "#PEC0001") return {...readPec(b), version: null, approximate: false};
    if (b.length < 12 || ascii(b, 0, 4) !== "#PES") refuse("it does not start with #PES");
    const digits = ascii(b, 4, 4);
    const version = /^\d{4}$/.test(digits) ? Number(digits) : -1;
    const offset = u32(b, 8);
    if (offset < 12 || offset >= b.length) refuse(`its PEC section offset ${offset} lies outside the file (${b.length} bytes)`);
    const {records, indices} = readPecSection(b, offset);
    const list = version >= 50 ? pesThreads(b, version, offset) || [] : [];
    // Colours per block: the whole list when it has a thread for every block;
    // else each distinct PEC index bound to a thread of the same RGB first, then
    // to the next unused thread, and to the palette once the list runs out.
    let fromPalette = false;
    let colors;
    if (list.length && list.length >= indices.length) {
      colors = list.slice();
    } else if (!list.length) {
      colors = indices.map(pecColor);
      fromPalette = indices.length > 0;
    } else {
      const order = [...new Set(indices)], binding = new Map(), used = new Array(list.length).fill(false);
      for (const index of order) {
        const t = list.findIndex((rgb, k) => !used[k] && rgb === PEC_PALETTE[index % 65]);
        if (t >= 0) { binding.set(index, t); used[t] = true; }
      }
      let next = 0;
      for (const index of order) {
        if (binding.has(index)) continue;
        while (next < list.length && used[next]) next++;
        if (next < list.length) { binding.set(index, next); used[next] = true; }
      }
      colors = indices.map((index) => {
        if (binding.has(index)) return list[binding.get(index)];
        fromPalette = true;
        return pecColor(index);
      });
    }
    // Versions before 5 store no RGB list: their palette colours are the file's own.
    const approximate = fromPalette && version >= 50 || fromPalette && version < 0;
    return {records, colorOf: (block) => (block < colors.length ? colors[block] : null), version, approximate};
  }

  const READERS = {dst: readDst, exp: readExp, jef: readJef, pec: readPec, pes: readPes};

  function decode(format, bytes) {
    const reader = READERS[format];
    if (!reader) throw new DesignError(`Quiltarium reads DST, EXP, JEF, PEC and PES designs, not .${format} files`);
    if (!bytes.length) refuse("the file is empty");
    const what = foreign(bytes);
    if (what) refuse(`it is ${what}`);
    const read = reader(bytes);
    const {count, xs, ys, commands} = read.records;
    let stitches = 0, colors = 0, blockHasStitch = false, any = false;
    let minX = 0, minY = 0, maxX = 0, maxY = 0, block = 0;
    const blockColors = [];
    const colorOf = (k) => {
      const c = read.colorOf(k);
      return c === null || c === undefined ? STAND_IN_COLORS[k % STAND_IN_COLORS.length] : c;
    };
    blockColors.push(colorOf(0));
    for (let i = 0; i < count; i++) {
      const command = commands[i];
      if (command === COLOR_CHANGE) {
        blockHasStitch = false;
        block++;
        blockColors.push(colorOf(block));
      } else if (command === STITCH) {
        stitches++;
        if (!blockHasStitch) colors++;
        blockHasStitch = true;
        const x = xs[i], y = ys[i];
        if (!any || x < minX) minX = x;
        if (!any || y < minY) minY = y;
        if (!any || x > maxX) maxX = x;
        if (!any || y > maxY) maxY = y;
        any = true;
      }
    }
    if (stitches === 0) refuse("it holds no stitches");
    return {
      format, count, xs, ys, commands, blockColors,
      figures: {stitches, colors, minX, minY, maxX, maxY, width: maxX - minX, height: maxY - minY},
      colorsApproximate: !!read.approximate,
      version: read.version ?? null,
    };
  }

  return {FORMATS, STITCH, JUMP, TRIM, STOP, COLOR_CHANGE, DesignError, decode};
})());
