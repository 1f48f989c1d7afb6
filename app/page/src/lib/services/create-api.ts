// The page's one DriverApi.
import { hasBridge } from '../bridge/bridge';
import { BridgeDriverApi, MissingBridgeApi, type DriverApi } from './driver-api';

export async function createDriverApi(): Promise<DriverApi> {
  if (hasBridge()) return new BridgeDriverApi();
  if (__MORVANE_PREVIEW__) {
    const { PreviewBackend } = await import('./preview-backend');
    const query = new URLSearchParams(location.search);
    return new PreviewBackend({
      query: location.search,
      delayMs: Number(query.get('delay') ?? 0) || 0,
      sampleVersion: query.get('versiune') ?? undefined,
    });
  }
  return new MissingBridgeApi();
}
