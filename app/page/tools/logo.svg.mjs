// The logo: a rounded mark with an "M" and the word "Morvane", in a light and a dark form.
export function logoSvg({ mark, letter, word }) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="570" height="160" viewBox="0 0 570 160">
  <rect x="8" y="16" width="128" height="128" rx="30" fill="${mark}"/>
  <path d="M40 112V50l32 38 32-38v62" fill="none" stroke="${letter}" stroke-width="14" stroke-linecap="round" stroke-linejoin="round"/>
  <text x="162" y="110" font-family="DejaVu Sans, sans-serif" font-weight="700" font-size="82" letter-spacing="-2" fill="${word}">Morvane</text>
</svg>`;
}
