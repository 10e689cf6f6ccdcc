export * from "./ink";
export { InkLayer } from "./InkLayer";
export type { InkLayerProps } from "./InkLayer";
export { InkThumbnail } from "./InkThumbnail";
