// The browser benches' common output: one aligned row per figure.
export function printFigures(rows) {
  const header = ['figure', 'value', 'ratio', 'goal'];
  const widths = header.map((_, c) => Math.max(...[header, ...rows].map((row) => row[c].length), 6));
  const line = (cells) => cells.map((cell, c) => cell.padEnd(widths[c])).join('  ');
  console.log(line(header));
  for (const row of rows) console.log(line(row));
}
