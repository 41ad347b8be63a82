// Static building blocks: card, empty state, skeleton loader and badge.
import type { HTMLAttributes, ReactNode } from 'react';
import { cx } from './Button';

export function Card({ className, padded = true, ...rest }: HTMLAttributes<HTMLDivElement> & { padded?: boolean }) {
  return <div className={cx('kw-card', padded && 'kw-card--padded', className)} {...rest} />;
}

/** What a screen shows when it has nothing yet: what this is, and what to do next. */
export function EmptyState({
  icon,
  title,
  text,
  actions,
  testId,
}: {
  icon?: ReactNode;
  title: ReactNode;
  text?: ReactNode;
  actions?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="kw-empty" data-testid={testId}>
      {icon && (
        <div className="kw-empty__icon" aria-hidden="true">
          {icon}
        </div>
      )}
      <p className="kw-empty__title">{title}</p>
      {text && <p className="kw-empty__text">{text}</p>}
      {actions && <div className="kw-empty__actions">{actions}</div>}
    </div>
  );
}

/** A grey placeholder while content loads; `lines` draws that many text lines. */
export function Skeleton({ width, height, lines, label }: { width?: number | string; height?: number | string; lines?: number; label?: string }) {
  if (lines && lines > 1) {
    return (
      <div className="kw-skeleton-lines" role="status" aria-label={label} aria-busy="true">
        {Array.from({ length: lines }, (_, i) => (
          <span key={i} className="kw-skeleton" style={{ width: i === lines - 1 ? '60%' : (width ?? '100%'), height: height ?? 14 }} />
        ))}
      </div>
    );
  }
  return <span className="kw-skeleton" role={label ? 'status' : undefined} aria-label={label} style={{ width: width ?? '100%', height: height ?? 14 }} />;
}

export type BadgeTone = 'neutral' | 'accent' | 'success' | 'warn' | 'danger' | 'info';

export function Badge({ tone = 'neutral', className, ...rest }: HTMLAttributes<HTMLSpanElement> & { tone?: BadgeTone }) {
  return <span className={cx('kw-badge', `kw-badge--${tone}`, className)} {...rest} />;
}
