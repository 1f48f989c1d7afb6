// The line icons of the page, 24 x 24, as shapes (drawn by AppIcon).

export type IconName =
  | 'report' | 'report-z' | 'drawer' | 'cash-in' | 'cash-out' | 'info' | 'printer' | 'usb' | 'network'
  | 'check' | 'alert' | 'cloud' | 'search' | 'refresh' | 'close' | 'play' | 'stop' | 'copy' | 'eye';

export type Shape =
  | { tag: 'path'; d: string }
  | { tag: 'circle'; cx: number; cy: number; r: number }
  | { tag: 'rect'; x: number; y: number; width: number; height: number; rx?: number };

const path = (d: string): Shape => ({ tag: 'path', d });
const circle = (cx: number, cy: number, r: number): Shape => ({ tag: 'circle', cx, cy, r });
const rect = (x: number, y: number, width: number, height: number, rx = 0): Shape => ({ tag: 'rect', x, y, width, height, rx });

const page = [path('M6 3h9l4 4v14H6z'), path('M15 3v4h4')];
const note = rect(3, 11, 18, 9, 2);

export const ICONS: Record<IconName, Shape[]> = {
  report: [...page, path('M9 8h3M9 12h7M9 16h7')],
  'report-z': [...page, path('M9.5 11h5l-5 6h5')],
  drawer: [rect(3, 10, 18, 10, 2), path('M5 10l2-5h10l2 5'), path('M10 15h4')],
  'cash-in': [note, circle(12, 15.5, 2), path('M12 3v5M9.5 5.5 12 8l2.5-2.5')],
  'cash-out': [note, circle(12, 15.5, 2), path('M12 8V3M9.5 5.5 12 3l2.5 2.5')],
  info: [circle(12, 12, 9), path('M12 11v5M12 7.6v.4')],
  printer: [path('M7 9V3h10v6'), rect(3, 9, 18, 8, 2), path('M7 14h10v7H7z')],
  usb: [path('M12 3v13'), circle(12, 18.5, 2.5), path('M12 13l-4-2.5V8M12 11l4-2.5V7'), rect(6.5, 5.5, 3, 2.5), circle(16, 5.8, 1.3)],
  network: [rect(9, 3, 6, 5, 1), rect(3, 16, 6, 5, 1), rect(15, 16, 6, 5, 1), path('M12 8v4M6 16v-4h12v4')],
  check: [path('M5 12.5l4.5 4.5L19 7.5')],
  alert: [path('M12 3.5 2.8 19.5h18.4z'), path('M12 10v4.5M12 17v.4')],
  cloud: [path('M7 18.5h10.5a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.4 9.6 4.5 4.5 0 0 0 7 18.5z')],
  search: [circle(11, 11, 6.5), path('M16 16l4.5 4.5')],
  refresh: [path('M19.5 11A7.5 7.5 0 0 0 6 6.5L4 8.5'), path('M4 3.5v5h5'), path('M4.5 13A7.5 7.5 0 0 0 18 17.5l2-2'), path('M20 20.5v-5h-5')],
  close: [path('M6 6l12 12M18 6 6 18')],
  play: [path('M8 5v14l11-7z')],
  stop: [rect(6, 6, 12, 12, 1.5)],
  copy: [rect(9, 9, 11, 11, 2), path('M5 15V6a2 2 0 0 1 2-2h9')],
  eye: [path('M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z'), circle(12, 12, 3)],
};
