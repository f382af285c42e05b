// The failure notice for an agent that failed: the desktop's notifications, else the browser's.
import type { AgentEvent } from '../api/types';
import { PRODUCT_NAME } from '../config';
import { desktopNotifications, isDesktop } from '../desktop/bridge';

export async function notifyFailure(event: AgentEvent): Promise<void> {
  const title = `${PRODUCT_NAME} needs attention`;
  const body = event.summary ?? '';
  if (isDesktop()) {
    try {
      let granted = await desktopNotifications.granted();
      if (!granted) granted = (await desktopNotifications.request()) === 'granted';
      if (granted) {
        await desktopNotifications.show(title, body);
        return;
      }
    } catch {
      // fall through to the web facility
    }
  }
  if (typeof Notification === 'undefined') return;
  try {
    if (Notification.permission === 'default') await Notification.requestPermission();
    if (Notification.permission === 'granted' && document.visibilityState !== 'visible') {
      new Notification(title, { body, tag: event.sessionId });
    }
  } catch {
    // a notice is a courtesy
  }
}
