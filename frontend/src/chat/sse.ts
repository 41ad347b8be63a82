// Reading a server-sent event stream: the body as UTF-8 text split into lines at "\n" (a
// trailing "\r" removed); "data:" lines add their rest (one leading blank removed) to the event,
// "id:" sets the event id (trimmed; it stays until replaced), an empty line ends the event, which
// is delivered when it has data. Other lines (comments, "event:", "retry:") are ignored.
//
// Every piece is bounded: a line longer than MAX_LINE is dropped up to its end, and an event whose
// data grows past MAX_EVENT is dropped whole, so a runaway stream costs memory once, not forever.

export interface SseEvent {
  id: string;
  data: string;
}

export const MAX_LINE = 8 * 1024 * 1024;
export const MAX_EVENT = 16 * 1024 * 1024;

export class SseParser {
  private buf = '';
  private data: string[] = [];
  private size = 0;
  private skippingLine = false;
  private droppedEvent = false;
  private id = '';
  /** The id in force at the last completed event ("" before any): where a reconnect resumes.
   * The id of an event cut off before its end does not count, or that event would be lost. */
  lastId = '';

  /** Feeds a piece of text; returns the events it completed. */
  push(piece: string): SseEvent[] {
    const out: SseEvent[] = [];
    let start = 0;
    for (;;) {
      const nl = piece.indexOf('\n', start);
      if (nl < 0) break;
      const part = piece.slice(start, nl);
      start = nl + 1;
      if (this.skippingLine) {
        this.skippingLine = false;
        this.buf = '';
        continue;
      }
      const line = this.buf + part;
      this.buf = '';
      const ev = this.line(line.endsWith('\r') ? line.slice(0, -1) : line);
      if (ev) out.push(ev);
    }
    const rest = piece.slice(start);
    if (!this.skippingLine) {
      if (this.buf.length + rest.length > MAX_LINE) {
        this.buf = '';
        this.skippingLine = true;
      } else {
        this.buf += rest;
      }
    }
    return out;
  }

  /** The stream ended: a half event (or line) is dropped. */
  end() {
    this.buf = '';
    this.skippingLine = false;
    this.data = [];
    this.size = 0;
    this.droppedEvent = false;
    this.id = this.lastId;
  }

  private line(line: string): SseEvent | null {
    if (line === '') {
      this.lastId = this.id;
      const ev = this.data.length && !this.droppedEvent ? { id: this.id, data: this.data.join('\n') } : null;
      this.data = [];
      this.size = 0;
      this.droppedEvent = false;
      return ev;
    }
    if (line.startsWith('data:')) {
      const rest = line.slice(5);
      const value = rest.startsWith(' ') ? rest.slice(1) : rest;
      this.size += value.length + 1;
      if (this.size > MAX_EVENT) {
        this.droppedEvent = true;
        this.data = [];
      } else if (!this.droppedEvent) {
        this.data.push(value);
      }
    } else if (line.startsWith('id:')) {
      this.id = line.slice(3).trim();
    }
    return null;
  }
}
