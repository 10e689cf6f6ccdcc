import { useCallback, useEffect, useRef, useState } from "react";

export const TOAST_MS = 3500;

/**
 * A toast: one message at a time, removed 3500 ms after the last
 * message was set. A new message replaces the old one and restarts the time.
 */
export function useToast(): [string | null, (message: string) => void] {
  const [toast, setToast] = useState<{ message: string; serial: number } | null>(null);
  const serial = useRef(0);
  const show = useCallback((message: string) => {
    serial.current += 1;
    setToast({ message, serial: serial.current });
  }, []);
  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast(null), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toast]);
  return [toast?.message ?? null, show];
}

export function Toast({ message }: { message: string | null }) {
  return (
    <div className="toast-region" role="status" aria-live="polite">
      {message !== null && <div className="toast">{message}</div>}
    </div>
  );
}
