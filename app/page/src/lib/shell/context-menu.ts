// The desktop's context menu is for editing: it opens only over editable text or a selection.

const TEXT_INPUTS = new Set(['', 'text', 'search', 'email', 'url', 'tel', 'password', 'number']);

export function allowsContextMenu(target: EventTarget | null, selection: string): boolean {
  if (selection.trim() !== '') return true;
  if (!(target instanceof Element)) return false;
  const editable = target.closest('input, textarea, [contenteditable]');
  if (editable instanceof HTMLTextAreaElement) return !editable.disabled;
  if (editable instanceof HTMLInputElement) return TEXT_INPUTS.has(editable.type) && !editable.disabled;
  return editable instanceof HTMLElement && editable.isContentEditable;
}

export function suppressContextMenu(e: MouseEvent): void {
  if (!allowsContextMenu(e.target, String(window.getSelection() ?? ''))) e.preventDefault();
}
