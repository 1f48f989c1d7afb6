// The theme: the user's choice ("system", "light" or "dark"), kept in local storage, and the
// theme applied to the page, which for "system" follows the desktop's preference while the page
// runs.

export type ThemeChoice = 'system' | 'light' | 'dark';
export type AppliedTheme = 'light' | 'dark';

export const THEME_KEY = 'morvane.theme';
export const DARK_QUERY = '(prefers-color-scheme: dark)';

export function isThemeChoice(value: unknown): value is ThemeChoice {
  return value === 'system' || value === 'light' || value === 'dark';
}

export interface ThemeEnvironment {
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  media: Pick<MediaQueryList, 'matches' | 'addEventListener'> | null;
  /** Passes the choice to the window; null is the desktop's default. */
  setWindowTheme(theme: AppliedTheme | null): Promise<void>;
}

export class Theme {
  choice = $state<ThemeChoice>('system');
  prefersDark = $state(false);
  applied = $derived<AppliedTheme>(this.choice === 'system' ? (this.prefersDark ? 'dark' : 'light') : this.choice);

  constructor(private readonly env: ThemeEnvironment) {
    let stored: string | null = null;
    try {
      stored = env.storage?.getItem(THEME_KEY) ?? null;
    } catch {
      stored = null;
    }
    this.choice = isThemeChoice(stored) ? stored : 'system';
    this.prefersDark = env.media?.matches ?? false;
    env.media?.addEventListener('change', (e) => {
      this.prefersDark = (e as MediaQueryListEvent).matches;
    });
    this.passToWindow();
  }

  set(choice: ThemeChoice): void {
    this.choice = choice;
    try {
      this.env.storage?.setItem(THEME_KEY, choice);
    } catch {
      // A page without storage keeps the choice for this run only.
    }
    this.passToWindow();
  }

  private passToWindow(): void {
    this.env.setWindowTheme(this.choice === 'system' ? null : this.choice).catch(() => undefined);
  }
}

/** Writes the applied theme to the page's root element. */
export function applyTheme(root: HTMLElement, theme: AppliedTheme): void {
  root.setAttribute('data-theme', theme);
  root.style.colorScheme = theme;
}
