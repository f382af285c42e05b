// Wheel gestures become SGR wheel reports for the far end, paced so the repaints they cause stay small.

export const linesPerWheelReport = 1;

export interface WheelDelta {
  deltaY: number;
  deltaMode: number;
}

// Pixel mode divides by the cell height, page mode counts screens, line mode is taken as it is.
export function wheelLines(event: WheelDelta, cellHeight: number, rows: number): number {
  if (event.deltaMode === 2) return event.deltaY * rows;
  if (event.deltaMode === 1) return event.deltaY;
  return event.deltaY / cellHeight;
}

// The 1-based cell a fractional offset falls in, kept on the grid.
export function cellIndex(offset: number, limit: number): number {
  const cell = Math.floor(offset) + 1;
  if (!Number.isFinite(cell)) return 1;
  return Math.min(Math.max(cell, 1), Math.max(limit, 1));
}

export interface ScrollBatcher {
  add(lines: number): void;
  take(column: number, row: number): string;
  owes(): boolean;
  reset(): void;
}

export function createScrollBatcher(reportsPerFrame: number, maxPending: () => number): ScrollBatcher {
  let pending = 0;
  return {
    add(lines: number): void {
      if (!Number.isFinite(lines)) return;
      // A reversal is obeyed at once instead of first spending the backlog.
      if (lines !== 0 && pending !== 0 && Math.sign(lines) !== Math.sign(pending)) pending = 0;
      const ceiling = Math.max(maxPending(), 1);
      pending = Math.min(Math.max(pending + lines, -ceiling), ceiling);
    },
    take(column: number, row: number): string {
      const owed = Math.trunc(pending / linesPerWheelReport);
      const reports = Math.sign(owed) * Math.min(Math.abs(owed), reportsPerFrame);
      if (reports === 0) return '';
      pending -= reports * linesPerWheelReport;
      const button = reports < 0 ? 64 : 65;
      return `\x1b[<${button};${column};${row}M`.repeat(Math.abs(reports));
    },
    owes(): boolean {
      return Math.abs(pending) >= linesPerWheelReport;
    },
    reset(): void {
      pending = 0;
    },
  };
}
