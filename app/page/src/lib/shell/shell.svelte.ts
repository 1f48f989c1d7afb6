// The page's frame: the current section, the setup assistant's place, the run mode last known,
// the start error, the update offered, the tray's request, the stopped-driver question, the one
// operation runner of the page, and the start sequence that runs once when the page is mounted.
import type { DriverApi, Unsubscribe } from '../services/driver-api';
import { ConfigStore, CONFIG_UNREADABLE } from '../services/config-store.svelte';
import type { DriverModel } from '../services/driver-model.svelte';
import { errorText, isObject } from '../services/errors';
import { OperationRunner } from '../services/operation-runner.svelte';
import { runModeOf, type RunMode } from '../services/formatters';
import type { DriverState, TrayAction } from '../services/types';
import { DRIVER_SETTINGS, sectionById, type SectionId } from './section-list';
import { isThemeChoice, type Theme } from './theme.svelte';

/** How long the start waits at most for the frame's drawing. */
const DRAWING_WAIT_MS = 250;

/**
 * Resolves after the page's next drawing (requestAnimationFrame runs just before it); at once in
 * a page that is not shown (the window of an autostart that stays in the tray), which draws
 * nothing, and after DRAWING_WAIT_MS whatever happens.
 */
function afterDrawing(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') {
      resolve();
      return;
    }
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, DRAWING_WAIT_MS);
  });
}

export class Shell {
  section = $state<SectionId>('acasa');
  wizardOpen = $state(false);
  /** "individual", "rezident", "embedded", or null while unknown. */
  mode = $state<RunMode | null>(null);
  startError = $state('');
  /** The version the last "update://available" offered. */
  updateVersion = $state<string | null>(null);
  trayRequest = $state<TrayAction | null>(null);
  supportError = $state('');
  workingDirectory = $state('');
  /** The splash covers the page until the start sequence has ended. */
  starting = $state(true);
  /**
   * The frame (sidebar, header, the section's view) is laid out and drawn, under the splash:
   * only once the start has its answers, so that the first frame is the splash alone and the
   * frame's first drawing, the page's longest, does not hold up the start's reads; and before
   * the driver is started, so that it does not hold up the driver's first events either.
   */
  framed = $state(false);
  /**
   * The frame's components exist (hidden until `framed`): made once the start's reads have gone
   * out, so that the page's first task only draws the splash and asks.
   */
  built = $state(false);
  /** A stopped-driver question waits for its answer. */
  asking = $state(false);

  readonly store: ConfigStore;
  /** The page's one runner of operations on the cash register, read by every view. */
  readonly runner: OperationRunner;
  /**
   * The start sequence would have started the driver, but the data folder's driver lock was not
   * this application's yet: the driver starts once it is.
   */
  private startWhenLockFree = false;
  private answer: ((yes: boolean) => void) | null = null;
  private ends: Unsubscribe[] = [];
  private disposed = false;

  constructor(
    private readonly api: DriverApi,
    readonly model: DriverModel,
    readonly theme: Theme,
    /** Resolves once what changed in the page has been drawn. */
    private readonly drawn: () => Promise<void> = afterDrawing,
  ) {
    this.store = new ConfigStore(api, {
      isRunning: () => model.state.state === 'running' || model.state.state === 'starting',
      stopAndWait: () => model.stopAndWait(),
      start: () => model.start(),
      onSavedMode: (mode) => {
        this.mode = mode;
      },
    });
    this.runner = new OperationRunner(api, this.guard);
    model.watchState((state) => this.lockMayBeFree(state));
  }

  /** The subscriptions of the frame, then the start sequence. */
  async mount(fragment: string): Promise<void> {
    const keep = (end: Unsubscribe) => {
      if (this.disposed) end();
      else this.ends.push(end);
    };
    void this.api.onTrayAction((payload) => this.handleTray(payload)).then(keep, () => undefined);
    void this.api.onUpdateAvailable((info) => this.handleUpdate(info)).then(keep, () => undefined);
    await this.start(fragment);
  }

  dispose(): void {
    this.disposed = true;
    for (const end of this.ends.splice(0)) end();
    this.model.dispose();
  }

  /**
   * The start sequence. The subscriptions come first, so that nothing the driver reports
   * meanwhile is missed; then every read goes out at once (the state and the kept lines, the
   * working directory, the settings, the configuration), as none needs another's answer. The
   * start decision waits for the settings, the configuration and the state together.
   */
  async start(fragment: string): Promise<void> {
    if (fragment === 'asistent') this.wizardOpen = true;
    else this.section = sectionById(fragment)?.id ?? 'acasa';
    try {
      await this.model.subscribe();
      const current = this.model.readCurrent();
      const directory = this.api.workingDirectory();
      const settings = this.api.settingsGet().then(
        (answer) => {
          const read = answer?.settings;
          if (isThemeChoice(read?.theme)) this.theme.set(read.theme);
          return typeof read?.autostart_driver === 'boolean' ? read.autostart_driver : true;
        },
        // Unreadable settings: the driver starts as by default.
        () => true,
      );
      const config = this.api.configGet();
      this.built = true;
      // The reads fail in the order of the sequence: the first failing one is the start error.
      for (const read of [current, directory, config]) read.catch(() => undefined);
      await current;
      this.workingDirectory = String(await directory);
      const autostartDriver = await settings;
      const answer = await config;
      // The store holds the configuration (or its error: the settings sections' error too)
      // before the frame is first drawn, which then shows the configured port at once.
      await this.store.load(answer);
      const ok = answer?.ok === true && isObject(answer.config);
      if (ok) this.mode = runModeOf(answer.config!);
      if (!ok) {
        this.startError = answer?.error || CONFIG_UNREADABLE;
      } else if (answer.requires_initial_setup === true) {
        this.wizardOpen = true;
      } else if (autostartDriver && this.mode !== 'individual' && this.model.state.state === 'stopped') {
        if (this.model.lockProblem) {
          this.startWhenLockFree = true;
        } else {
          this.framed = true;
          await this.drawn();
          await this.model.start();
        }
      }
      this.framed = true;
    } catch (failure) {
      this.startError = errorText(failure);
      if (this.store.draft === null && this.store.error === '') this.store.error = this.startError;
    } finally {
      this.built = true;
      this.framed = true;
      this.starting = false;
    }
  }

  /**
   * The start the sequence left for the driver lock, once the lock is this application's: as the
   * sequence would, unless the driver was started or the mode became "individual" meanwhile.
   */
  private lockMayBeFree(state: DriverState): void {
    if (!this.startWhenLockFree) return;
    if (state.state === 'stopped' && state.driver_lock) return;
    this.startWhenLockFree = false;
    if (state.state === 'stopped' && this.mode !== 'individual' && !this.wizardOpen) void this.model.start();
  }

  /** Goes to a section; leaving the driver settings with nothing unsaved resumes the driver. */
  navigate(id: SectionId): void {
    const leaving = DRIVER_SETTINGS.has(this.section) && !DRIVER_SETTINGS.has(id);
    this.section = id;
    if (leaving && !this.store.dirty) void this.store.resumeDriver();
  }

  handleTray(payload: unknown): void {
    if (payload !== 'x' && payload !== 'z') return;
    if (this.wizardOpen) return;
    this.navigate('acasa');
    this.trayRequest = payload;
  }

  /** The home view has taken the tray's request. */
  trayHandled(): void {
    this.trayRequest = null;
  }

  handleUpdate(info: unknown): void {
    this.updateVersion = isObject(info) && info.available === true && typeof info.version === 'string' ? info.version : null;
  }

  openWizard(): void {
    this.wizardOpen = true;
  }

  /** The assistant was left without finishing: what it saved is read, and the driver resumed. */
  async closeWizard(): Promise<void> {
    this.wizardOpen = false;
    await this.store.refresh();
    await this.store.resumeDriver();
  }

  /**
   * The assistant finished with a run mode: the configuration is read again and the driver
   * restarted; when there was none to restart, a Stopped driver is started unless the mode is
   * "individual".
   */
  async finishWizard(mode: RunMode): Promise<void> {
    this.wizardOpen = false;
    this.mode = mode;
    await this.store.refresh();
    try {
      if (await this.store.restartDriver()) return;
      if (mode === 'individual') return;
      const state = await this.api.status();
      this.model.applyState(state);
      if (this.model.state.state === 'stopped') await this.model.start();
    } catch (failure) {
      this.model.error = errorText(failure);
    }
  }

  async openSupport(): Promise<void> {
    this.supportError = '';
    try {
      await this.api.openSupportEmail();
    } catch (failure) {
      this.supportError = errorText(failure);
    }
  }

  /**
   * Asked before each operation on the cash register: a Stopped driver in a known mode other
   * than "individual", not stopped by the settings store, is started only for the operation
   * (a short run of its own on the program side) once the user says yes.
   */
  guard = (): Promise<boolean> => {
    if (this.model.state.state !== 'stopped' || this.mode === null || this.mode === 'individual' || this.store.driverStopped) {
      return Promise.resolve(true);
    }
    this.answer?.(false);
    this.asking = true;
    return new Promise<boolean>((resolve) => {
      const answer = (yes: boolean) => {
        if (this.answer === answer) {
          this.answer = null;
          this.asking = false;
        }
        resolve(yes);
      };
      this.answer = answer;
    });
  };

  answerGuard(yes: boolean): void {
    this.answer?.(yes);
  }
}
