// The window: its theme.
import { bridge } from './bridge';

export function setTheme(theme: 'light' | 'dark' | null): Promise<void> {
  return bridge().setTheme(theme);
}
