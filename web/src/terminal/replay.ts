// Answers the widget gives to capability queries, which must not reach the program while history replays.

// Device attributes, cursor position and status reports; operating-system commands; device control strings.
const CAPABILITY_ANSWER = /\x1b\[\??[0-9;>=]*[cRn]|\x1b\][\s\S]*?(?:\x07|\x1b\\)|\x1bP[\s\S]*?\x1b\\/g;

export function stripCapabilityAnswers(text: string): string {
  return text.replace(CAPABILITY_ANSWER, '');
}

export const REPLAY_BOUND_MS = 2_000;

// The replay is over once "terminal.live" has been parsed, or at the latest two seconds after the attach.
export class ReplayMarker {
  private attachedAt: number;
  private over = false;

  constructor(private readonly now: () => number) {
    this.attachedAt = now();
  }

  restart(): void {
    this.attachedAt = this.now();
    this.over = false;
  }

  markOver(): void {
    this.over = true;
  }

  replaying(): boolean {
    return !this.over && this.now() - this.attachedAt < REPLAY_BOUND_MS;
  }
}
