// The small shared components. Class names are the style sheet's
// (src/styles/components.css and controls.css).
//
//   AppLogo       the application logo, size in px (default 20)
//   Switch        role "switch" button; SwitchRow a label, hint and control row
//   Banner        tone "good" | "info" | "warn" | "bad", title, body, action
//   Spinner       a 14 px turning ring; with a label a status of that name
//   ToolMark      a tool's glyph or initials in its colour; size none | "sm" | "xs"
//   SortHeader    a sortable <th>; nextSort gives the sort after a click
//   SkeletonRows  a busy <tbody> of placeholder bars
//   EmptyState    a title and an optional body

export { AppLogo, type AppLogoProps } from './AppLogo';
export { Banner, type BannerProps, type BannerTone } from './Banner';
export { EmptyState, type EmptyStateProps } from './EmptyState';
export { SkeletonRows, type SkeletonRowsProps } from './SkeletonRows';
export { nextSort, SortHeader, type SortHeaderProps, type SortState } from './SortHeader';
export { Spinner, type SpinnerProps } from './Spinner';
export { Switch, SwitchRow, type SwitchProps, type SwitchRowProps } from './Switch';
export { ToolMark, toolMarkPaths, type ToolMarkProps, type ToolMarkSize } from './ToolMark';
export { BRAND_MARKS, MARK_VIEW_BOX, type MarkPath } from './marks';
