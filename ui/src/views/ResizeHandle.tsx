// The bar between two panes. It reports the pointer's travel since the drag began; the owner sizes
// its pane from the size it had at the start.
import { useEffect, useRef, useState } from 'preact/hooks';

export interface ResizeHandleProps {
  direction?: 'horizontal' | 'vertical';
  onstart?: () => void;
  onresize: (delta: number) => void;
}

export function ResizeHandle({ direction = 'horizontal', onstart, onresize }: ResizeHandleProps) {
  const [active, setActive] = useState(false);
  const stop = useRef<(() => void) | null>(null);
  const onresizeRef = useRef(onresize);
  onresizeRef.current = onresize;

  useEffect(() => () => stop.current?.(), []);

  const onMouseDown = (e: MouseEvent) => {
    e.preventDefault();
    stop.current?.();
    const horizontal = direction === 'horizontal';
    const origin = horizontal ? e.clientX : e.clientY;
    setActive(true);
    onstart?.();
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = horizontal ? 'col-resize' : 'row-resize';
    body.userSelect = 'none';
    const move = (m: MouseEvent) => onresizeRef.current((horizontal ? m.clientX : m.clientY) - origin);
    const end = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', end);
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      stop.current = null;
      setActive(false);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', end);
    stop.current = end;
  };

  return (
    <div
      role="separator"
      aria-orientation={direction === 'horizontal' ? 'vertical' : 'horizontal'}
      class={`handle ${direction}${active ? ' active' : ''}`}
      onMouseDown={onMouseDown}
    />
  );
}
