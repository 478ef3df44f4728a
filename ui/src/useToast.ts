import { useCallback, useEffect, useRef, useState } from "react";
import type { ToastMessage } from "./types";

export const TOAST_MS = 5000;

export type ShowToast = (message: string, type?: string) => void;

/** One toast at a time: a new one replaces the old and gets its own full time. */
export function useToast(): [ToastMessage | null, ShowToast] {
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const serial = useRef(0);

  const show = useCallback<ShowToast>((message, type = "info") => {
    serial.current += 1;
    setToast({ id: serial.current, message, type });
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setToast(null), TOAST_MS);
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);

  return [toast, show];
}
